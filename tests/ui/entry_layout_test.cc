// The entry windows (splash, sign-in, e-mail verification) as they are laid
// out with the real look in every language: nothing outside the window, no
// row drawn over another, no text cut. ctest runs this program twice, at
// scale 1 and with QT_SCALE_FACTOR=2, where a window's height was once
// squeezed below its content.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "i18n.h"
#include "temp_dir.h"
#include "ui/entry_windows.h"
#include "ui/style.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

using testing::TempDir;

QString describe(const QWidget* w) {
  QString text;
  if (auto* label = qobject_cast<const QLabel*>(w)) text = label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) text = button->text();
  return QString("%1#%2 \"%3\"").arg(w->metaObject()->className(), w->objectName(), text.left(30));
}

QRect in_window(const QWidget* w, const QWidget* window) { return {w->mapTo(window, QPoint(0, 0)), w->size()}; }

// What a user would see wrong in `window`, one line per fault: a widget
// reaching outside the window, two rows of the card on top of each other, a
// label or button of the card smaller than its text needs.
std::vector<std::string> layout_faults(QWidget* window) {
  std::vector<std::string> faults;
  auto fault = [&](const QString& line) { faults.push_back(line.toStdString()); };
  const QRect inside = window->rect();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    QRect r = in_window(w, window);
    if (w->isVisibleTo(window) && !inside.contains(r))
      fault(QString("%1 at %2,%3 %4x%5 leaves the %6x%7 window")
                .arg(describe(w)).arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                .arg(inside.width()).arg(inside.height()));
  }
  // The card's column: every row (nested rows included) is a child of the card.
  for (QWidget* card : window->findChildren<QWidget*>("hero")) {
    std::vector<QWidget*> rows;
    for (QWidget* w : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (w->isVisibleTo(window)) rows.push_back(w);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = i + 1; j < rows.size(); ++j)
        if (rows[i]->geometry().intersects(rows[j]->geometry()))
          fault(QString("%1 overlaps %2").arg(describe(rows[i]), describe(rows[j])));
      QWidget* w = rows[i];
      auto* label = qobject_cast<QLabel*>(w);
      if (!label && !qobject_cast<QAbstractButton*>(w)) continue;
      bool wraps = label && label->wordWrap();
      QSize needed(wraps ? w->width() : w->sizeHint().width(),
                   wraps ? w->heightForWidth(w->width()) : w->minimumSizeHint().height());
      if (w->width() < needed.width() || w->height() < needed.height())
        fault(QString("%1 is %2x%3, its text needs %4x%5")
                  .arg(describe(w)).arg(w->width()).arg(w->height()).arg(needed.width()).arg(needed.height()));
    }
  }
  return faults;
}

class EntryLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    load_fonts();
    qApp->setStyleSheet(stylesheet());
    i18n::reset_for_testing();
  }
  void TearDown() override {
    qApp->setStyleSheet({});
    i18n::reset_for_testing();
  }

  // Shown, exposed and with every posted layout request handled.
  static void settle(QWidget* window) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();
  }

  std::shared_ptr<AuthClient> unconfirmed_client() {
    auto client = std::make_shared<AuthClient>(Config(dir_ / "config.ini"));
    client->merge_user({{"email", "ana.garcia@example.com"}, {"veltra_email_pending", true}});
    return client;
  }

  TempDir dir_;
};

TEST_F(EntryLayoutTest, VerificationWindowHoldsItsContentWhateverTheNoticeAndLanguage) {
  struct Notice {
    const char* key;
    bool alert;
  };
  // Empty hides the notice; the rest are the window's own texts, the longest alerts included.
  const std::vector<Notice> notices = {
      {"", false}, {"verify.sending", false}, {"verify.send_error", true}, {"verify.sent", false},
      {"verify.checking", false}, {"verify.not_yet", true}};
  for (const auto& [language, name] : i18n::LANGS) {
    SCOPED_TRACE(language);
    i18n::set_language(language, false);
    VerifyEmailWindow window(unconfirmed_client());
    // A notice given before the window is first shown (as the screenshots do) ...
    window._decir(tr_("verify.not_yet"), true);
    settle(&window);
    EXPECT_EQ(layout_faults(&window), std::vector<std::string>{});
    EXPECT_EQ(window.width(), 470);
    EXPECT_GE(window.height(), 430);
    // ... and each one given while it is on screen: the room for it is kept
    // from the start, so the window and its buttons never move under the pointer.
    const int height = window.height();
    const QPoint buttons = window.check_button()->mapTo(&window, QPoint(0, 0));
    for (const Notice& notice : notices) {
      SCOPED_TRACE(notice.key);
      window._decir(*notice.key ? tr_(notice.key) : QString(), notice.alert);
      QCoreApplication::processEvents();
      EXPECT_EQ(layout_faults(&window), std::vector<std::string>{});
      EXPECT_EQ(window.height(), height);
      EXPECT_EQ(window.check_button()->mapTo(&window, QPoint(0, 0)), buttons);
    }
  }
}

TEST_F(EntryLayoutTest, SplashAndSignInHoldTheirContentInEveryLanguage) {
  for (const auto& [language, name] : i18n::LANGS) {
    SCOPED_TRACE(language);
    i18n::set_language(language, false);
    Config config(dir_ / "config.ini");
    SplashWindow splash("ana.garcia@example.com");
    settle(&splash);
    EXPECT_EQ(layout_faults(&splash), std::vector<std::string>{}) << "splash";
    LoginWindow empty(config);
    settle(&empty);
    EXPECT_EQ(layout_faults(&empty), std::vector<std::string>{}) << "sign-in";
    LoginWindow refused(config, "ana.garcia@example.com", tr_("auth.bad_credentials"));
    settle(&refused);
    EXPECT_EQ(layout_faults(&refused), std::vector<std::string>{}) << "sign-in with an error";
    // The error line keeps clear of the button under it.
    const int error_bottom = in_window(refused.error_label(), &refused).bottom();
    const int button_top = in_window(refused.login_button(), &refused).top();
    EXPECT_GE(button_top - error_bottom - 1, 8) << "error at " << error_bottom << ", button from " << button_top;
  }
}

TEST_F(EntryLayoutTest, EveryEntryCardShowsTheWholeWorldMap) {
  Config config(dir_ / "config.ini");
  SplashWindow splash("ana.garcia@example.com");
  LoginWindow login(config);
  VerifyEmailWindow verify(unconfirmed_client());
  for (QWidget* window : std::vector<QWidget*>{&splash, &login, &verify}) {
    SCOPED_TRACE(window->metaObject()->className());
    settle(window);
    auto* card = window->findChild<EntryCard*>("hero");
    ASSERT_NE(card, nullptr);
    const QRect map = card->map_rect();
    ASSERT_FALSE(map.isEmpty()) << "the assets hold the map";
    // All of it inside the card (none under the window's edges), at the image's proportions.
    EXPECT_TRUE(card->rect().contains(map));
    EXPECT_GE(map.width(), card->width() / 2);
    EXPECT_NEAR(double(map.width()) / map.height(), 760.0 / 300.0, 0.05);
  }
  // The window itself is plain white: no piece of the map peeks out beside the card.
  EXPECT_FALSE(login.styleSheet().contains("world-map"));
}

}  // namespace
}  // namespace veltra::ui
