// Shared widgets: switch, button spinner, language button, plan banner,
// count bubble, badges, skeleton rows and indicator tiles.
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "i18n.h"
#include "temp_dir.h"
#include "ui/widgets.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

// Waits for a condition the event loop brings about; fails only when it never comes.
constexpr int WAIT_MS = 5000;

// Gives each test its own assets folder, where every icon name the tests use holds the same square
// drawing, and applies the real global stylesheet. Pixel checks can therefore name exact colours
// without depending on the real icons.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets_.write("icons/info-circle-fill.svg", SQUARE);
    assets_.write("icons/exclamation-triangle-fill.svg", SQUARE);
    assets_.write("icons/people-fill.svg", SQUARE);
    assets_.write("icons/globe2.svg", SQUARE);
    assets_.write("icons/box-arrow-right.svg", SQUARE);
    assets_.write("icons/question-lg.svg", SQUARE);
    assets_.write("icons/shield-fill-check.svg", SQUARE);
    set_assets_root(assets_.path());
    qApp->setStyleSheet(stylesheet());
  }
  // The stylesheet and the assets root are process-wide. Left set, they would leak into the next
  // test, with the root still naming this test's folder.
  void TearDown() override {
    qApp->setStyleSheet({});
    set_assets_root({});
  }
  // Fills its whole view box with currentColor, so a pixel sampled inside a drawn icon has the
  // icon's tint, and the icon's edges are the edges of its 16 px square.
  static constexpr char SQUARE[] =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" fill="currentColor" viewBox="0 0 16 16">)"
      R"(<rect x="0" y="0" width="16" height="16"/></svg>)";
  testing::TempDir assets_;
};

TEST_F(WidgetsTest, SwitchTogglesOnceAndAnimatesToTheEndOfItsState) {
  Switch sw;
  EXPECT_EQ(sw.size(), QSize(40, 22));
  QSignalSpy toggled(&sw, &QAbstractButton::toggled);
  sw.show();
  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_TRUE(sw.isChecked());
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_TRUE(toggled.at(0).at(0).toBool());
  // The comparison is exact on purpose: the animation has to finish on the end value itself, not
  // close to it. The signal count is read again afterwards to show that the animation emits
  // nothing more.
  EXPECT_TRUE(eventually([&] { return sw.knob() == 1.0; }, WAIT_MS));
  EXPECT_EQ(toggled.count(), 1);

  // Track teal when on; the knob rests on the right.
  QImage on = sw.grab().toImage();
  // The widget is 40 x 22, so row 11 is its middle. Column 6 is bare track to the left of the
  // resting knob, and column 29 falls on the knob.
  EXPECT_EQ(on.pixelColor(6, 11), QColor(PRIMARY));
  EXPECT_EQ(on.pixelColor(29, 11), QColor("#ffffff"));

  QTest::mouseClick(&sw, Qt::LeftButton);
  EXPECT_FALSE(sw.isChecked());
  EXPECT_TRUE(eventually([&] { return sw.knob() == 0.0; }, WAIT_MS));
  EXPECT_EQ(toggled.count(), 2);
}

// The knob is read straight after setChecked(), before the event loop can advance the animation.
// One that started from the off end would read 0.0 here instead of 0.4.
TEST_F(WidgetsTest, SwitchSecondToggleStartsFromWhereTheKnobIs) {
  Switch sw;
  sw.set_knob(0.4);  // as if a first animation were half-way
  sw.setChecked(true);
  EXPECT_DOUBLE_EQ(sw.knob(), 0.4) << "the new animation must not jump back to an end";
  EXPECT_TRUE(eventually([&] { return sw.knob() == 1.0; }, WAIT_MS));
}

// With signals blocked, toggled is never emitted, so a knob moved by that signal alone would stay
// at 0.0 under a checked switch. The position is expected at once, with no wait for an animation.
TEST_F(WidgetsTest, SwitchSetWithSignalsBlockedRestsAtTheMatchingEnd) {
  Switch sw;
  QSignalSpy toggled(&sw, &QAbstractButton::toggled);
  sw.blockSignals(true);
  sw.setChecked(true);
  sw.blockSignals(false);
  EXPECT_EQ(toggled.count(), 0);
  EXPECT_DOUBLE_EQ(sw.knob(), 1.0);
  QImage image = sw.grab().toImage();
  EXPECT_EQ(image.pixelColor(6, 11), QColor(PRIMARY));

  // Disabled: grey track whatever the state.
  sw.setEnabled(false);
  // The switch is still checked, so the pixel that was PRIMARY just above must now be BORDER.
  EXPECT_EQ(sw.grab().toImage().pixelColor(6, 11), QColor(BORDER));
}

// Icons are compared by cacheKey(), which copies of one QIcon share. Equal keys prove that the
// button has its own icon back, not a redrawn one that looks the same.
TEST_F(WidgetsTest, ButtonSpinnerTurnsInsideTheIconAndRestoresItExactly) {
  QPushButton button("Start");
  QIcon original = icons::icon("globe2", "#123456", 16);
  button.setIcon(original);
  ButtonSpinner spinner(&button);
  EXPECT_FALSE(spinner.running());

  spinner.start();
  EXPECT_TRUE(spinner.running());
  EXPECT_EQ(spinner.angle(), 30) << "one frame is drawn at once";
  EXPECT_NE(button.icon().cacheKey(), original.cacheKey());
  // A second start while running must not remember the spinner frame as "the" icon.
  spinner.start();
  // Taken after the second start(), so the wait below also proves that the timer still runs after
  // a repeated start.
  qint64 frame = button.icon().cacheKey();
  EXPECT_TRUE(eventually([&] { return button.icon().cacheKey() != frame; }, WAIT_MS)) << "the timer turns it";

  spinner.stop();
  EXPECT_FALSE(spinner.running());
  // Had the second start() saved the button's current icon, this would bring back a spinner frame
  // instead of the original.
  EXPECT_EQ(button.icon().cacheKey(), original.cacheKey());
  spinner.stop();  // stopping twice changes nothing
  EXPECT_EQ(button.icon().cacheKey(), original.cacheKey());
}

TEST_F(WidgetsTest, SpinnerFrameHasAFaintRingAndAFullColourArc) {
  // Arc from 0 to 100 degrees counter-clockwise at angle 0: the top-right of
  // the ring is solid, the bottom is faint.
  QImage frame = spinner_pixmap(0, 16, 2, QColor("#ff0000")).toImage();
  // 16 logical pixels at a ratio of 2 make 32 x 32 real ones, and the sample points below are in
  // real pixels: column 16 is the centre, rows 5 and 27 lie on the ring.
  EXPECT_EQ(frame.size(), QSize(32, 32));
  QColor arc = frame.pixelColor(16, 5);      // top of the ring (90 degrees)
  QColor faint = frame.pixelColor(16, 27);   // bottom of the ring (270 degrees)
  // Ranges rather than exact values leave room for antialiasing. The gap between 110 and 200 is
  // what keeps a faint ring from passing as a solid arc, or the other way round.
  EXPECT_GT(arc.alpha(), 200);
  EXPECT_GT(faint.alpha(), 40);
  EXPECT_LT(faint.alpha(), 110);
  EXPECT_EQ(arc.red(), 255);
}

// Adds a language state to the widget fixture. The i18n state is global, so it is reset before and
// after each test, and it starts from a new data folder with the locale es_ES, which makes Spanish
// the active language.
class LanguageButtonTest : public WidgetsTest {
 protected:
  void SetUp() override {
    WidgetsTest::SetUp();
    i18n::reset_for_testing();
    i18n::init(data_.path(), "es_ES");
  }
  void TearDown() override {
    i18n::reset_for_testing();
    WidgetsTest::TearDown();
  }
  // Finds a menu entry by its exact label and returns nullptr when there is none. The tests use
  // the result directly, so the names must match. Look the entry up again after a language change
  // instead of keeping the pointer, because the menu gets new entries.
  QAction* entry(LanguageButton& button, const QString& name) {
    for (QAction* action : button.menu()->actions())
      if (action->text() == name) return action;
    return nullptr;
  }
  testing::TempDir data_;
};

TEST_F(LanguageButtonTest, ChoosingAnotherLanguageSavesItThenEmitsItsCode) {
  LanguageButton button;
  EXPECT_EQ(button.text(), "ES");
  QStringList names;
  for (QAction* action : button.menu()->actions()) names << action->text();
  // Both the order and the spelling count: each language is listed under its own name, whatever
  // the active one is.
  EXPECT_EQ(names, QStringList({"Español", "English", "Français", "Português", "Deutsch", "Galego"}));
  EXPECT_TRUE(entry(button, "Español")->isChecked());

  QSignalSpy changed(&button, &LanguageButton::changed);
  entry(button, "Français")->trigger();
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), "fr");
  EXPECT_EQ(i18n::current_language(), "fr");
  EXPECT_EQ(button.text(), "FR");
  QCoreApplication::processEvents();  // the old entries go away
  EXPECT_TRUE(entry(button, "Français")->isChecked());
  EXPECT_FALSE(entry(button, "Español")->isChecked());
  QFile prefs(QString::fromStdString((data_ / "prefs.json").string()));
  ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
  EXPECT_TRUE(prefs.readAll().contains("\"fr\""));
}

// The absence of prefs.json also shows that i18n::init() does not write it, so in the test above
// the file can only come from the choice.
TEST_F(LanguageButtonTest, ChoosingTheActiveLanguageEmitsAndWritesNothing) {
  LanguageButton button;
  QSignalSpy changed(&button, &LanguageButton::changed);
  entry(button, "Español")->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(std::filesystem::exists(data_ / "prefs.json"));
  // Triggering a checkable QAction can flip its tick, so choosing the active language again must
  // not leave the menu with no ticked entry.
  EXPECT_TRUE(entry(button, "Español")->isChecked()) << "the active entry stays ticked";
}

TEST_F(WidgetsTest, PlanBannerShowsInfoAndAlertInTheirTones) {
  int plans_opened = 0;
  QWidget window;
  auto* banner = new PlanBanner([&] { ++plans_opened; }, &window);
  window.show();
  // Showing a window also shows the children that were not explicitly hidden, so this holds only
  // if the banner hides itself from the start.
  EXPECT_TRUE(banner->isHidden());

  banner->show_alert("Your plan has no relay", "See plans");
  EXPECT_FALSE(banner->isHidden());
  EXPECT_EQ(banner->property("tone").toString(), "alert");
  EXPECT_FALSE(banner->button()->isHidden());
  EXPECT_EQ(banner->button()->text(), "See plans");
  EXPECT_EQ(banner->text()->palette().color(QPalette::WindowText), QColor(TEXT));
  EXPECT_EQ(banner->icon()->pixmap().toImage().pixelColor(16, 16), QColor(AMBER));
  QTest::mouseClick(banner->button(), Qt::LeftButton);
  EXPECT_EQ(plans_opened, 1);

  // Goes from alert to info on the same banner, because Qt does not apply a stylesheet rule again
  // by itself when a property it selects on changes. Text, icon and frame are each checked for
  // leftovers of the alert.
  banner->show_info("Free plan");
  EXPECT_EQ(banner->property("tone").toString(), "info");
  EXPECT_TRUE(banner->button()->isHidden());
  EXPECT_EQ(banner->text()->text(), "Free plan");
  EXPECT_EQ(banner->text()->palette().color(QPalette::WindowText), QColor(MUTED))
      << "the alert's rule must not stick after the tone changed";
  EXPECT_EQ(banner->icon()->pixmap().toImage().pixelColor(16, 16), QColor(MUTED));
  // The frame itself follows the tone: grey note, amber alert.
  EXPECT_EQ(banner->grab().toImage().pixelColor(banner->width() / 2, 3), QColor("#f3f5f7"));
  banner->show_alert("x", "y");
  EXPECT_EQ(banner->grab().toImage().pixelColor(banner->width() / 2, 3), QColor(AMBER_SOFT));

  banner->hide_banner();
  EXPECT_TRUE(banner->isHidden());
}

TEST_F(WidgetsTest, CountBubbleCapsAtNinetyNinePlusAndGreysOutAtZero) {
  struct Case {
    int count;
    const char* text;
    const char* colour;
  };
  // 99 is the last count shown as it is and 100 the first one capped. Zero differs in colour, not
  // just in text.
  const Case cases[] = {{0, "0", "#c9d1da"}, {7, "7", "#0ea2bd"}, {99, "99", "#0ea2bd"}, {100, "99+", "#0ea2bd"},
                        {12345, "99+", "#0ea2bd"}};
  CountBadge bubble;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    bubble.set(c.count);
    EXPECT_EQ(bubble.text(), c.text);
    EXPECT_EQ(bubble.height(), 20);
    // The bubble is never narrower than its 20 px height, and longer texts get 12 px on top of
    // their own width: a text 18 px wide needs at least 30.
    EXPECT_GE(bubble.minimumWidth(), std::max(20, bubble.fontMetrics().horizontalAdvance(c.text) + 12));
    bubble.adjustSize();
    QImage image = bubble.grab().toImage();
    // Row 2 at mid-width is above the digits, so the pixel is pure background.
    EXPECT_EQ(image.pixelColor(image.width() / 2, 2), QColor(c.colour));
  }
}

TEST_F(WidgetsTest, BadgeKindsPickTheirLookAndUnknownKindsLookMuted) {
  struct Case {
    const char* kind;
    const char* object_name;
    const char* background;
  };
  // One badge goes through all the kinds in turn, so set() has to restyle it under its new object
  // name each time. "purple" stands for a kind nobody defined and must look like "muted".
  const Case cases[] = {{"ok", "badgeOk", GREEN_SOFT},   {"warn", "badgeWarn", AMBER_SOFT},
                        {"bad", "badgeBad", RED_SOFT},   {"pill", "pill", PRIMARY_SOFT},
                        {"muted", "badgeMuted", "#eef1f5"}, {"purple", "badgeMuted", "#eef1f5"}};
  // Inside a card, whose labels are transparent: a badge must keep its colour.
  QFrame card;
  card.setObjectName("card");
  auto* badge = new Badge("Linux", "ok", &card);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    badge->set("Linux", c.kind);
    EXPECT_EQ(badge->objectName(), c.object_name);
    badge->adjustSize();
    EXPECT_EQ(badge->grab().toImage().pixelColor(badge->width() / 2, 1), QColor(c.background));
  }
}

TEST_F(WidgetsTest, SkeletonRowsFitTheHeightBetweenOneAndSix) {
  qApp->setStyleSheet({});  // a plain table: header lower than the floor
  QTableWidget table(0, 4);
  QFont small = table.horizontalHeader()->font();
  small.setPixelSize(10);
  table.horizontalHeader()->setFont(small);
  table.verticalHeader()->setDefaultSectionSize(30);
  FilasFantasma skeleton(&table);
  ASSERT_EQ(skeleton.header_height(), 28) << "fixture assumes a header lower than the 28 px floor";
  ASSERT_EQ(skeleton.row_height(), 30);
  struct Case {
    int height;
    int rows;
  };
  // Rows are the whole 30 px rows that fit under the 28 px header, kept between 1 and 6. Height
  // 100 leaves 72, so 2; 88 leaves exactly 60, still 2; 118 leaves 90, so 3. Height 20 leaves
  // nothing and gives 1; 400 would fit 12 and gives 6.
  for (Case c : {Case{100, 2}, Case{20, 1}, Case{400, 6}, Case{88, 2}, Case{118, 3}}) {
    skeleton.resize(300, c.height);
    EXPECT_EQ(skeleton.row_count(), c.rows) << c.height;
  }
  // A zero hint lets the skeleton shrink freely, so it cannot force a minimum size on what holds
  // it.
  EXPECT_EQ(skeleton.minimumSizeHint(), QSize(0, 0));
}

TEST_F(WidgetsTest, SkeletonPulsesOnlyWhileShown) {
  QTableWidget table(0, 4);
  QWidget window;
  auto* skeleton = new FilasFantasma(&table, &window);
  // Hidden before the window is shown, since window.show() would otherwise show the skeleton too
  // and start the pulse.
  skeleton->hide();
  window.show();
  EXPECT_FALSE(skeleton->pulsing());
  skeleton->show();
  EXPECT_TRUE(skeleton->pulsing());
  qreal first = skeleton->pulse();
  EXPECT_TRUE(eventually([&] { return skeleton->pulse() != first; }, WAIT_MS));
  skeleton->hide();
  EXPECT_FALSE(skeleton->pulsing());
}

TEST_F(WidgetsTest, StatTileColoursOnlyItsIconAndKeepsTheDetailReadable) {
  StatTile tile("Clients", "0", {}, "people-fill");
  tile.set("3", "of 5 connected, a detail far too long for the tile", "ok");
  EXPECT_EQ(tile.value()->text(), "3");
  EXPECT_EQ(tile.detail()->toolTip(), "of 5 connected, a detail far too long for the tile");
  EXPECT_EQ(tile.round_icon()->tone(), "ok");
  EXPECT_EQ(tile.round_icon()->icon_name(), "people-fill");

  // An icon given to set() lasts for that call only: the next call without one goes back to the
  // icon from the constructor.
  tile.set("-", {}, "primary", "globe2");
  EXPECT_EQ(tile.round_icon()->tone(), "primary");
  EXPECT_EQ(tile.round_icon()->icon_name(), "globe2");
  tile.set("4", {}, "muted");  // not a state: neutral look, own icon back
  EXPECT_EQ(tile.round_icon()->tone(), "primary");
  EXPECT_EQ(tile.round_icon()->icon_name(), "people-fill");
  // The long detail does not make the tile wider than its place.
  EXPECT_EQ(tile.detail()->minimumSizeHint().width(), 0);
}

// Columns of `image` (between `from` and `to`) where the middle band holds
// anything but `fill`: the icon's and the letters' ink.
std::vector<bool> ink_columns(const QImage& image, const QColor& fill, int from, int to) {
  // One entry per image column, so an index is also an x position. Columns outside the searched
  // range stay false, and the range itself must lie inside the image.
  std::vector<bool> ink(image.width(), false);
  for (int x = from; x < to; ++x)
    for (int y = image.height() / 2 - 6; y <= image.height() / 2 + 6; ++y) {
      const QColor c = image.pixelColor(x, y);
      // The three channel differences are summed, so faint antialiasing does not count as ink. On
      // white, a grey of 230 differs by 75 and is ignored, while 220 differs by 105 and counts.
      if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 90)
        ink[x] = true;
    }
  return ink;
}

TEST_F(WidgetsTest, ButtonIconsKeepClearOfTheirText) {
  struct Case {
    const char* object_name;
    const char* icon_color;
    const char* fill;
  };
  for (const Case& c : {Case{"secondary", TEXT, CARD}, Case{"", "#ffffff", PRIMARY}}) {
    SCOPED_TRACE(c.object_name);
    QPushButton button("Sign out");
    button.setObjectName(c.object_name);
    set_button_icon(&button, "box-arrow-right", c.icon_color, 16);
    button.resize(button.sizeHint());
    const QImage image = button.grab().toImage();
    // Skipping 14 px at each side keeps the button's border and rounded ends from being taken for
    // ink.
    const std::vector<bool> ink = ink_columns(image, QColor(c.fill), 14, image.width() - 14);
    // The icon is a full 16 px square: its first column, then its last, then the text.
    const int icon_start = int(std::find(ink.begin(), ink.end(), true) - ink.begin());
    ASSERT_LT(icon_start, image.width());
    const int icon_end = icon_start + 15;
    // With no ink left, find() returns the end and text_start equals the image width, which the
    // next check catches. For an icon starting at column 20, icon_end is 35; text at 44 leaves 8
    // free columns and passes, text at 43 leaves 7 and fails.
    const int text_start = int(std::find(ink.begin() + icon_end + 1, ink.end(), true) - ink.begin());
    ASSERT_LT(text_start, image.width()) << "no text drawn";
    EXPECT_GE(text_start - icon_end - 1, 8) << "icon ends at " << icon_end << ", text starts at " << text_start;
  }
  // A spinner in such a button keeps the same room.
  QPushButton busy("Start");
  set_button_icon(&busy, "box-arrow-right", "#ffffff", 16);
  ButtonSpinner spinner(&busy);
  spinner.start();
  // Compared in logical pixels, because the frame may hold more real ones. A frame of another size
  // than the button's icon size would change the gap while the spinner turns.
  EXPECT_EQ(busy.icon().pixmap(busy.iconSize()).deviceIndependentSize().toSize(), busy.iconSize());
  spinner.stop();
}

TEST_F(WidgetsTest, MessageBoxesShowARoundIconAndThePrimaryButtonIsTheDefault) {
  // The box has no parent here, so the test owns it and has to delete it.
  std::unique_ptr<QMessageBox> box(product_box("question-lg", "primary", "Register this computer", "Use it?"));
  QPushButton* no = add_box_button(box.get(), "No", QMessageBox::NoRole);
  QPushButton* yes = add_box_button(box.get(), "Yes", QMessageBox::YesRole, true);
  box->show();
  QApplication::processEvents();
  EXPECT_EQ(box->defaultButton(), yes);
  // The product's round icon, not the style's picture of a question.
  EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
  const QImage icon = box->iconPixmap().toImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0) << "round: the corners are clear";
  // Row 3 at mid-width is inside the circle but above the drawing, so it shows the tone's soft
  // background.
  EXPECT_EQ(icon.pixelColor(icon.width() / 2, 3), QColor(find_tone("primary")->bg));
  // No pictures on the buttons; the default one primary, the other secondary,
  // whatever the global pill rule says about push buttons.
  for (QAbstractButton* button : box->buttons()) EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
  // Samples 10 px in from the left edge at mid-height, beside the text, where only the button's
  // fill is drawn.
  auto fill = [](QPushButton* b) { return b->grab().toImage().pixelColor(10, b->height() / 2); };
  EXPECT_EQ(fill(yes), QColor(PRIMARY));
  EXPECT_EQ(fill(no), QColor(CARD));
  // Moving the default moves the look with it.
  box->setDefaultButton(no);
  // Both buttons are polished again: one gains the primary look and the other has to lose it.
  repolish(no);
  repolish(yes);
  EXPECT_EQ(fill(no), QColor(PRIMARY));
  EXPECT_EQ(fill(yes), QColor(CARD));
}

TEST_F(WidgetsTest, TrayNoticeIsACardWithASmallCloseButtonAndGoesAwayByItself) {
  TrayNotice notice;
  // A full minute of display time keeps the notice from closing by itself during the layout
  // checks. The short 10 ms notice at the end tests that part.
  notice.show_notice("Still running", "Veltra Server keeps running in the background. Use this icon to open it again.",
                     QRect(), 60000);
  QApplication::processEvents();
  ASSERT_TRUE(notice.isVisible());
  EXPECT_EQ(notice.title()->text(), "Still running");
  QAbstractButton* close = notice.close_button();
  // The close button is a small mark beside the text, not a bar over it.
  EXPECT_LE(close->height(), 28);
  EXPECT_LE(close->width(), 28);
  // The three rectangles are mapped into the notice's own coordinates, since positions relative to
  // different parents could not be compared.
  const QRect text(notice.text()->mapTo(&notice, QPoint(0, 0)), notice.text()->size());
  const QRect title(notice.title()->mapTo(&notice, QPoint(0, 0)), notice.title()->size());
  const QRect mark(close->mapTo(&notice, QPoint(0, 0)), close->size());
  EXPECT_FALSE(mark.intersects(text));
  EXPECT_FALSE(mark.intersects(title));
  // heightForWidth() is the height the wrapped text needs at its present width. A lower label
  // would cut off the last lines.
  EXPECT_GE(notice.text()->height(), notice.text()->heightForWidth(notice.text()->width()));
  EXPECT_NE(close->grab().toImage().pixelColor(2, close->height() / 2), QColor(PRIMARY));
  // Whole on the screen.
  EXPECT_TRUE(notice.screen()->availableGeometry().contains(notice.frameGeometry()));
  close->click();
  EXPECT_FALSE(notice.isVisible());

  notice.show_notice("Again", "By itself.", QRect(), 10);
  EXPECT_TRUE(eventually([&] { return !notice.isVisible(); }, WAIT_MS));
}

}  // namespace
}  // namespace veltra::ui
