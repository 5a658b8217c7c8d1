#pragma once
// The QR code of a VPN client's configuration file, shown large enough to be
// scanned from the screen by the WireGuard app of a phone. The file carries
// the client's private key: the dialog keeps only the code's matrix, never
// the text, and logs nothing of either.
//
// The code is drawn by hand into an image at the screen's density: a whole
// number of device pixels per module and the quiet zone scanners need, so it
// stays sharp at any scale (a smoothed, resampled code scans badly).

#include <QDialog>
#include <QImage>
#include <QString>
#include <optional>
#include <string>

#include "qr/qr.h"

class QLabel;
class QFrame;
class QPushButton;

namespace veltra {
class AgentController;
}

namespace veltra::ui {

class RoundIcon;

class QrDialog : public QDialog {
  Q_OBJECT
 public:
  // The least the code takes on screen, quiet zone included, in interface pixels.
  static constexpr int MIN_CODE_PX = 320;

  // An empty dialog for the client `name`: call show_code or show_problem.
  explicit QrDialog(const QString& name, QWidget* parent = nullptr);

  // The code of `config`, the client's configuration file; a configuration too
  // large for a code shows that problem instead.
  void show_code(const std::string& config);
  // Says that the client's keys were made again on `date` (%Y-%m-%d), after
  // its code was last shown: a code scanned before no longer works.
  void show_remade(const QString& date);
  // Why there is no code, in place of it.
  void show_problem(const QString& message);
  // Writes the code as a PNG file (mode 0600) and says so in the dialog;
  // false, with the reason shown, when it could not.
  bool save_png(const QString& path);

  bool has_code() const { return matrix_.has_value(); }
  const QString& client() const { return name_; }
  // The drawn code (device pixels, quiet zone included) and the device pixels per module.
  const QImage& code_image() const { return image_; }
  int module_pixels() const { return module_px_; }

  // ---- widgets (tests read them) ----
  QLabel* title_label() const { return title_; }
  QLabel* message_label() const { return message_; }
  QLabel* status_label() const { return status_; }
  QLabel* notice_label() const { return notice_; }
  QLabel* code_label() const { return code_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* close_button() const { return close_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _draw_code();
  void _on_save();

  QString name_;
  std::optional<qr::Matrix> matrix_;
  QImage image_;
  int module_px_ = 0;

  RoundIcon* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QFrame* code_frame_ = nullptr;
  QLabel* code_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* close_ = nullptr;
};

// Opens the dialog for the account's client `name` over `parent` (window
// modal, deleted when closed): the code of its configuration as `agent` reads
// it (which pins the client), or why there is none (not a client of this account, file unreadable;
// without an agent, `unavailable` says why). Returns the dialog.
QrDialog* open_qr_dialog(AgentController* agent, const QString& name, QWidget* parent,
                         const QString& unavailable = {});

}  // namespace veltra::ui
