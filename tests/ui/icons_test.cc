// Icon service: tinting, drawing density, missing files, the per-name cache
// and the round icon.
#include <QApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "ui/icons.h"

namespace veltra::ui {
namespace {

// Left half in currentColor, right half in a fixed green that must survive tinting.
constexpr char HALVES[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" fill="currentColor" viewBox="0 0 16 16">)"
    R"(<rect x="0" y="0" width="8" height="16"/><rect x="8" y="0" width="8" height="16" fill="#00ff00"/></svg>)";

// Each test gets a scratch assets folder holding one icon. Setting the root also empties the
// source cache, so nothing read by an earlier test can answer for this one.
class IconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.write("icons/halves.svg", HALVES);
    set_assets_root(assets_.path());
  }
  // Runs before assets_ is destroyed, so the icon service stops pointing at the folder while it
  // still exists.
  void TearDown() override { set_assets_root({}); }
  testing::TempDir assets_;
};

TEST_F(IconsTest, TintReplacesCurrentColorOnlyAndDrawsAtDoubleDensity) {
  // The offscreen screen has a device pixel ratio of 1: icons are still drawn at 2.
  EXPECT_EQ(icons::densidad(), 2.0);
  QPixmap pm = icons::pixmap("halves", "#ff0000", 16);
  EXPECT_EQ(pm.size(), QSize(32, 32));
  EXPECT_EQ(pm.devicePixelRatio(), 2.0);
  QImage image = pm.toImage();
  // Coordinates here are device pixels: the halves meet at 8 × 2 = 16, so x = 4 and x = 28 sit
  // well inside their own colour, away from any blending at the seam.
  EXPECT_EQ(image.pixelColor(4, 16), QColor("#ff0000"));
  EXPECT_EQ(image.pixelColor(28, 16), QColor("#00ff00"));

  QImage muted = icons::pixmap("halves", MUTED, 16).toImage();
  EXPECT_EQ(muted.pixelColor(4, 16), QColor(MUTED));
}

TEST_F(IconsTest, MissingIconGivesTransparentCanvasOfTheDefaultSize) {
  QPixmap pm = icons::pixmap("no-such-icon");
  EXPECT_EQ(pm.deviceIndependentSize(), QSizeF(18, 18));
  QImage image = pm.toImage();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 0) << x << "," << y;

  QPixmap canvas = icons::lienzo(16);
  EXPECT_EQ(canvas.size(), QSize(32, 32));
  EXPECT_EQ(canvas.devicePixelRatio(), 2.0);
}

TEST_F(IconsTest, SourcesAreReadOncePerNameIncludingAbsence) {
  ASSERT_TRUE(icons::svg_source("halves").has_value());
  // This failed lookup is what stores the absence, so it has to come before the file is written
  // below.
  EXPECT_FALSE(icons::svg_source("later").has_value());
  std::filesystem::remove(assets_ / "icons/halves.svg");
  assets_.write("icons/later.svg", HALVES);
  EXPECT_TRUE(icons::svg_source("halves").has_value()) << "read from the cache, not the disk";
  EXPECT_FALSE(icons::svg_source("later").has_value()) << "absence is cached too";
  // Pointing at another folder starts afresh.
  set_assets_root(assets_.path());
  // The folder is the same as before, so it is the call itself that drops the cached absence, not
  // a change of path.
  EXPECT_TRUE(icons::svg_source("later").has_value());
}

TEST_F(IconsTest, RoundIconDrawsAtHalfSizeOnACircleOfItsTone) {
  struct Case {
    int size;
    const char* tone;
    const char* fg;
    const char* bg;
  };
  // Sizes are even, so the integer halves used below are exact.
  const Case cases[] = {
      {40, "ok", "#16a34a", "#e7f6ec"},
      {36, "warn", "#b45309", "#fef3dd"},
      {44, "nonsense", "#0ea2bd", "#e6f6f9"},  // unknown tones draw as primary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tone);
    RoundIcon round("halves", c.tone, c.size);
    EXPECT_EQ(round.size(), QSize(c.size, c.size));
    QPixmap pm = round.pixmap();
    EXPECT_EQ(pm.deviceIndependentSize(), QSizeF(c.size / 2, c.size / 2));
    // The pixmap is size / 2 logical pixels at density 2, hence size device pixels a side: for 40,
    // y = 20 is mid-height and x = 2 falls in the tinted left half, which ends at 20.
    EXPECT_EQ(pm.toImage().pixelColor(2, c.size / 2), QColor(c.fg));
    // A radius of half the side turns the square widget into a circle: 40 gives 20px.
    EXPECT_EQ(round.styleSheet(),
              QString("background-color: %1; border-radius: %2px;").arg(c.bg).arg(c.size / 2));
  }
}

}  // namespace
}  // namespace veltra::ui
