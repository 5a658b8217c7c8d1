// The global stylesheet as Qt reads it, the re-polish of a widget whose kind
// changed, the entry windows' background and the card shadow.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <cmath>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "ui/style.h"

namespace veltra::ui {
namespace {

// Collects Qt's warnings while alive (a stylesheet Qt cannot parse is only
// reported as a warning).
class WarningCatcher {
 public:
  WarningCatcher() { previous_ = qInstallMessageHandler(&WarningCatcher::handle); lines().clear(); }
  ~WarningCatcher() { qInstallMessageHandler(previous_); }
  static QStringList& lines() {
    static QStringList all;
    return all;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) lines() << message;
  }
  QtMessageHandler previous_;
};

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { qApp->setStyleSheet(stylesheet()); }
  void TearDown() override {
    qApp->setStyleSheet({});
    set_assets_root({});
  }
};

TEST_F(StyleTest, StylesheetParsesAndStylesLabelsAndButtonsByObjectName) {
  WarningCatcher catcher;
  QWidget root;
  auto* title = new QLabel("Title", &root);
  title->setObjectName("heroTitle");
  auto* danger = new QPushButton("Stop", &root);
  danger->setObjectName("danger");
  root.resize(300, 200);
  root.grab();  // polishes every child
  EXPECT_TRUE(catcher.lines().isEmpty()) << catcher.lines().join("\n").toStdString();
  EXPECT_EQ(title->font().pixelSize(), 19);
  EXPECT_EQ(title->font().weight(), QFont::DemiBold);
  EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(TEXT));
  EXPECT_EQ(danger->palette().color(QPalette::ButtonText), QColor("#ffffff"));
}

// WCAG contrast ratio of two colours.
double contrast_of(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(StyleTest, StateTextIsReadableWhileIconsKeepTheBrightTones) {
  // Text as the palette gives it to the widget, on what it is shown on: the
  // white card for plain text, its own background for badges and buttons.
  struct Case {
    const char* object_name;
    bool button;
    bool own_background;
  };
  const Case cases[] = {
      {"statusWarn", false, false}, {"statusOk", false, false},   {"statusBad", false, false},
      {"error", false, false},      {"badgeOk", false, true},     {"badgeWarn", false, true},
      {"badgeBad", false, true},    {"planBannerBtn", true, true}, {"danger", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_name);
    QWidget root;
    QWidget* w = c.button ? static_cast<QWidget*>(new QPushButton("See plans", &root))
                          : static_cast<QWidget*>(new QLabel("The e-mail could not be sent.", &root));
    w->setObjectName(c.object_name);
    root.grab();  // polishes every child
    const QPalette::ColorRole text = c.button ? QPalette::ButtonText : QPalette::WindowText;
    const QPalette::ColorRole back = c.button ? QPalette::Button : QPalette::Window;
    QColor under = c.own_background ? w->palette().color(back) : QColor(CARD);
    EXPECT_GE(contrast_of(w->palette().color(text), under), 4.5) << w->palette().color(text).name().toStdString()
                                                                  << " on " << under.name().toStdString();
  }
  for (const char* bright : {AMBER, RED, GREEN})
    EXPECT_LT(contrast_of(QColor(bright), QColor(CARD)), 4.5) << bright << ": for icons only";
}

TEST_F(StyleTest, RepolishAppliesTheRuleOfTheNewObjectName) {
  QLabel label("state");
  label.setObjectName("statusOk");
  label.ensurePolished();
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(GREEN_TEXT));

  label.setObjectName("statusBad");
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(GREEN_TEXT)) << "no re-polish yet";
  repolish(&label);
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(RED_TEXT));
}

TEST_F(StyleTest, DotsBackgroundShowsTheMapWhenPresentAndPlainWhiteOtherwise) {
  testing::TempDir assets;
  set_assets_root(assets.path());
  const QString selector = "QWidget#loginRoot";
  EXPECT_EQ(dots_background_qss(selector), "QWidget#loginRoot { background-color: #ffffff; }");

  // A small red map in a folder whose name has a space: the rule must still
  // find it, centred on the white background.
  std::filesystem::create_directories(assets / "with space");
  set_assets_root(assets / "with space");
  QImage map(10, 10, QImage::Format_ARGB32);
  map.fill(Qt::red);
  ASSERT_TRUE(map.save(QString::fromStdString((assets / "with space" / "world-map-dots.png").string())));
  QString rule = dots_background_qss(selector);
  EXPECT_TRUE(rule.contains("background-position: center")) << rule.toStdString();

  QWidget root;
  root.setObjectName("loginRoot");
  root.setAttribute(Qt::WA_StyledBackground, true);
  root.setStyleSheet(rule);
  root.resize(100, 60);
  QImage shot = root.grab().toImage();
  EXPECT_EQ(shot.pixelColor(50, 30), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::white));
}

TEST(Tones, UnknownNamesFallBackToTheGivenTone) {
  EXPECT_STREQ(tone_or("warn", "muted").fg, "#b45309");
  EXPECT_STREQ(tone_or("nonsense", "muted").bg, "#eef1f5");
  EXPECT_STREQ(tone_or("", "primary").fg, PRIMARY);
  EXPECT_FALSE(find_tone("Ok").has_value());
}

}  // namespace
}  // namespace veltra::ui
