// A client's QR code on the desktop: the dialog's code scans back to the very
// configuration file (read by Debian's zbarimg, not by this product's code),
// is drawn crisp and large enough at the screen's scale, and says why when
// there is no code; the client list asks for the code of the row the user
// acted on, and the spare row asks for nothing.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "i18n.h"
#include "qr/qr.h"
#include "temp_dir.h"
#include "ui/qr_dialog.h"
#include "ui/server_panel.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A client's configuration with the longest lines a server writes (dual
// stack, split routes, MTU through a relay); the keys are made up.
constexpr char CONF[] =
    "[Interface]\n"
    "PrivateKey = 4G7pZ1qNwX0fJ3kU9bHsT5yVaE2mC8dLrO6iQ+WgP1s=\n"
    "Address = 10.8.0.14/24, fd42:42:42::14/64\n"
    "DNS = 10.8.0.1, fd42:42:42::1\n"
    "MTU = 1380\n"
    "\n"
    "[Peer]\n"
    "PublicKey = Rk2Vq8nYb0Lh6sWc3JtF9eXzA1mP5uGdKo7iN4yTQ0E=\n"
    "PresharedKey = h9Tt2Xw0Bn5kLq8sZc3Vy6Rf1Md4Ga7Ue0Ji9Op2Kx4=\n"
    "Endpoint = relay-mad.example.net:40123\n"
    "AllowedIPs = 10.8.0.0/24, 192.168.1.0/24, fd42:42:42::/64\n"
    "PersistentKeepalive = 25\n";

// What zbarimg reads in an image file: the symbol's bytes and its line end.
std::string zbar_decode(const fs::path& image) {
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", QString::fromStdString(image.string())});
  if (!zbar.waitForFinished(30000)) return "<zbarimg did not run: " + zbar.errorString().toStdString() + ">";
  return zbar.readAllStandardOutput().toStdString();
}

class QrDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::reset_for_testing();
    i18n::set_language("en", false);
  }
  void TearDown() override { i18n::reset_for_testing(); }
  TempDir dir_;
};

TEST_F(QrDialogTest, TheCodeOnScreenAndTheSavedFileScanBackToTheExactConfiguration) {
  QrDialog dialog("movil");
  dialog.show_code(CONF);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_TRUE(dialog.has_code());
  EXPECT_EQ(dialog.title_label()->text(), "movil");
  EXPECT_EQ(dialog.message_label()->text(), tr_("main.qr_hint"));
  EXPECT_TRUE(dialog.save_button()->isVisible());
  EXPECT_TRUE(dialog.close_button()->isVisible());

  // What the screen shows, as pixels.
  const fs::path shown = dir_ / "shown.png";
  ASSERT_TRUE(dialog.code_image().save(QString::fromStdString(shown.string())));
  EXPECT_EQ(zbar_decode(shown), std::string(CONF) + "\n");

  // The file "Save as PNG" writes: the same content, private to its owner.
  const fs::path saved = dir_ / "movil.png";
  ASSERT_TRUE(dialog.save_png(QString::fromStdString(saved.string())));
  EXPECT_EQ(zbar_decode(saved), std::string(CONF) + "\n");
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, MODE_0600);
  EXPECT_TRUE(dialog.status_label()->isVisible());
  EXPECT_TRUE(dialog.status_label()->text().contains(QString::fromStdString(saved.string())));

  // A place that cannot be written is said, not taken for done.
  EXPECT_FALSE(dialog.save_png(QString::fromStdString((dir_ / "no-such-folder" / "x.png").string())));
  EXPECT_TRUE(dialog.status_label()->text().startsWith(tr_("main.qr_save_error", {{"error", ""}})))
      << dialog.status_label()->text().toStdString();

  dialog.close_button()->click();
  EXPECT_FALSE(dialog.isVisible());
}

// Run again with QT_SCALE_FACTOR=2 (qr_dialog_test_at_scale_2).
TEST_F(QrDialogTest, TheCodeIsWholeDevicePixelsPerModuleWithItsQuietZoneAndLargeEnough) {
  QrDialog dialog("movil");
  dialog.show_code(CONF);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const qr::Matrix matrix = qr::encode(CONF);
  const QImage& image = dialog.code_image();
  const qreal ratio = dialog.devicePixelRatioF();
  const int px = dialog.module_pixels();
  const int modules = matrix.size() + 2 * qr::QUIET_ZONE;
  ASSERT_GE(px, 1);
  ASSERT_EQ(image.width(), modules * px);
  ASSERT_EQ(image.height(), modules * px);
  EXPECT_EQ(image.devicePixelRatio(), ratio);
  // At least the promised size on screen, and not needlessly larger than one module more.
  const double side = image.width() / ratio;
  EXPECT_GE(side, QrDialog::MIN_CODE_PX);
  EXPECT_LT(side, QrDialog::MIN_CODE_PX + modules + px / ratio);
  // Every pixel of a module has the module's colour (no smoothing, no seams),
  // quiet zone included.
  int wrong = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const bool dark = matrix.dark(x / px - qr::QUIET_ZONE, y / px - qr::QUIET_ZONE);
      if (qGray(image.pixel(x, y)) != (dark ? 0 : 255)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  // The label shows all of it, and the dialog shows all of the label.
  QLabel* code = dialog.code_label();
  EXPECT_GE(code->width(), std::ceil(side));
  const QRect in_dialog(code->mapTo(&dialog, QPoint(0, 0)), code->size());
  EXPECT_TRUE(dialog.rect().contains(in_dialog));
}

TEST_F(QrDialogTest, WithoutACodeTheDialogSaysWhyAndOffersOnlyClose) {
  struct Case {
    const char* name;
    std::function<void(QrDialog&)> act;
    QString message;
  };
  const std::vector<Case> cases{
      {"configuration too large for a code", [](QrDialog& d) { d.show_code(std::string(4000, 'x')); },
       tr_("main.qr_too_large", {{"name", "movil"}})},
      {"a problem after a code", [](QrDialog& d) {
         d.show_code(CONF);
         d.show_problem("The file is gone.");
       },
       "The file is gone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrDialog dialog("movil");
    c.act(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_FALSE(dialog.has_code());
    EXPECT_TRUE(dialog.code_image().isNull());
    EXPECT_FALSE(dialog.code_label()->isVisible());
    EXPECT_FALSE(dialog.save_button()->isVisible());
    EXPECT_FALSE(dialog.save_png(QString::fromStdString((dir_ / "x.png").string())));
    EXPECT_FALSE(fs::exists(dir_ / "x.png"));
    EXPECT_EQ(dialog.message_label()->text(), c.message);
    EXPECT_TRUE(dialog.close_button()->isVisible());
  }
}

// ---- the client list's QR action ----

Json client_row(const std::string& name) {
  return Json{{"name", name}, {"connected", false}, {"virtual_ip", "10.8.0.9"}, {"last_seen", "never"}};
}

PanelFacts with_clients(const std::vector<std::string>& names) {
  PanelFacts facts;
  facts.installed = true;
  facts.running = true;
  facts.config_exists = true;
  facts.status = Json{{"running", true}, {"status_connected", true}, {"commands_connected", true}};
  for (const auto& name : names) facts.clients.push_back(client_row(name));
  return facts;
}

class PanelQrActionTest : public QrDialogTest {
 protected:
  void SetUp() override {
    QrDialogTest::SetUp();
    panel_ = std::make_unique<ServerPanel>("ana@example.com", dir_.path());
    panel_->resize(panel_->minimumSize());
    panel_->show_facts(with_clients({"movil", "portatil"}));
    panel_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
  }
  QWidget* viewport() const { return panel_->clients_table()->viewport(); }
  QPoint cell_centre(int row, int column) const {
    QTableWidget* table = panel_->clients_table();
    return table->visualRect(table->model()->index(row, column)).center();
  }
  // The names the panel asked for while `act` ran.
  // A double click as a pointer makes it: press and release, then the double click.
  void double_click(const QPoint& at) {
    QTest::mouseClick(viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(viewport(), Qt::LeftButton, {}, at);
  }
  QStringList asked(const std::function<void()>& act) {
    QSignalSpy spy(panel_.get(), &ServerPanel::qr_requested);
    act();
    QStringList names;
    for (const auto& call : spy) names << call.at(0).toString();
    return names;
  }
  std::unique_ptr<ServerPanel> panel_;
};

TEST_F(PanelQrActionTest, EveryWayOnAClientRowAsksForThatClient) {
  for (int row : {0, 1}) {
    const QString name = row == 0 ? "movil" : "portatil";
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(panel_->client_name(row), name);
    const QRect button = panel_->qr_button_rect(row);
    ASSERT_FALSE(button.isEmpty());
    EXPECT_TRUE(viewport()->rect().contains(button));
    // The button in the name cell.
    EXPECT_EQ(asked([&] { QTest::mouseClick(viewport(), Qt::LeftButton, {}, button.center()); }),
              QStringList{name});
    // A click on the name itself opens nothing.
    const QPoint on_name(cell_centre(row, 0).x() - 40, button.center().y());
    EXPECT_TRUE(asked([&] { QTest::mouseClick(viewport(), Qt::LeftButton, {}, on_name); }).isEmpty());
    // The context menu's entry.
    std::unique_ptr<QMenu> menu(panel_->client_menu(row));
    ASSERT_TRUE(menu);
    auto* entry = menu->findChild<QAction*>("clientQr");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text(), tr_("main.qr_action"));
    EXPECT_EQ(asked([&] { entry->trigger(); }), QStringList{name});
    // A double click anywhere on the row.
    EXPECT_EQ(asked([&] { double_click(cell_centre(row, 2)); }),
              QStringList{name});
  }
}

TEST_F(PanelQrActionTest, TheSpareRowOffersNothing) {
  const int spare = panel_->spare_row();
  ASSERT_EQ(spare, 2);
  EXPECT_TRUE(panel_->client_name(spare).isEmpty());
  EXPECT_TRUE(panel_->qr_button_rect(spare).isEmpty());
  EXPECT_EQ(panel_->client_menu(spare), nullptr);
  EXPECT_EQ(panel_->client_menu(-1), nullptr);
  const QRect where = panel_->qr_button_rect(0).translated(0, cell_centre(spare, 0).y() - cell_centre(0, 0).y());
  EXPECT_TRUE(asked([&] {
                QTest::mouseClick(viewport(), Qt::LeftButton, {}, where.center());
                double_click(cell_centre(spare, 2));
                panel_->request_qr(spare);
                panel_->request_qr(7);
              }).isEmpty());
}

TEST_F(PanelQrActionTest, TheActionFollowsTheRowsWhenTheListIsRebuilt) {
  panel_->show_facts(with_clients({"tablet", "movil", "portatil"}));
  EXPECT_EQ(asked([&] { QTest::mouseClick(viewport(), Qt::LeftButton, {}, panel_->qr_button_rect(0).center()); }),
            QStringList{"tablet"});
  // A shorter list: the former last row is now the spare one and asks for nothing.
  panel_->show_facts(with_clients({"portatil"}));
  EXPECT_EQ(asked([&] { panel_->request_qr(0); }), QStringList{"portatil"});
  EXPECT_TRUE(asked([&] { panel_->request_qr(1); }).isEmpty());
  EXPECT_TRUE(asked([&] { panel_->request_qr(2); }).isEmpty());
}

}  // namespace
}  // namespace veltra::ui
