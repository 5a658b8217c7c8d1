/*
 * Shows one client's configuration as a QR code in a dialog that can also save it as a PNG, or a
 * message when there is no code to show. open_qr_dialog gets the configuration from the agent and
 * hands it to show_code, which encodes it into matrix_ and has _draw_code paint it; failures end
 * in show_problem. matrix_ is the shared state: while it is empty, both drawing and saving return
 * early. The client's keys are pinned only after its code has been made, and the dialog opens
 * last.
 */
#include "ui/qr_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <map>

#include "base/log.h"
#include "i18n.h"
#include "integration/agent_controller.h"
#include "ui/icons.h"
#include "ui/style.h"
#include "ui/widgets.h"

VELTRA_LOGGER(lc_qr, "qr")

namespace veltra::ui {

namespace {

constexpr int CODE_PADDING = 10;  // white card around the code's own quiet zone
constexpr int TEXT_WIDTH = 360;   // the hint and messages wrap at about the code's width

// Placeholders are filled by name, so a call passes pairs such as {"name", client}; the text is
// read as UTF-8.
QString tr_(const std::string& key, const std::map<std::string, std::string>& variables = {}) {
  return QString::fromStdString(t(key, variables));
}

QLabel* wrapped_label(const char* object_name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(object_name);
  label->setWordWrap(true);
  // With the width fixed, a long message makes the dialog taller, not wider.
  label->setFixedWidth(TEXT_WIDTH);
  return label;
}

}  // namespace

// Builds every widget once and leaves the code frame, notice, status and save button hidden;
// show_code and show_problem then switch between the two states.
QrDialog::QrDialog(const QString& name, QWidget* parent) : QDialog(parent), name_(name) {
  setObjectName("qrDialog");
  setWindowTitle(name + " · " + tr_("main.qr_window_title"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(28, 24, 28, 22);
  column->setSpacing(16);
  // The window takes the size its content needs, and keeps it.
  column->setSizeConstraint(QLayout::SetFixedSize);

  auto* head = new QHBoxLayout();
  head->setSpacing(12);
  icon_ = new RoundIcon("qr-code", "primary", 40, this);
  head->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(0);
  title_ = new QLabel(name, this);
  title_->setObjectName("cardTitle");
  title_->setTextFormat(Qt::PlainText);  // a name is never markup
  subtitle_ = new QLabel(tr_("main.qr_window_title"), this);
  subtitle_->setObjectName("subtitle");
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  head->addLayout(titles, 1);
  column->addLayout(head);

  code_frame_ = new QFrame(this);
  code_frame_->setObjectName("card");
  auto* frame_column = new QVBoxLayout(code_frame_);
  frame_column->setContentsMargins(CODE_PADDING, CODE_PADDING, CODE_PADDING, CODE_PADDING);
  code_ = new QLabel(code_frame_);
  code_->setAlignment(Qt::AlignCenter);
  frame_column->addWidget(code_, 0, Qt::AlignCenter);
  code_frame_->hide();
  column->addWidget(code_frame_, 0, Qt::AlignHCenter);

  notice_ = wrapped_label("statusWarn", this);
  notice_->setTextFormat(Qt::PlainText);
  notice_->hide();
  column->addWidget(notice_, 0, Qt::AlignHCenter);
  message_ = wrapped_label("subtitle", this);
  message_->setTextFormat(Qt::PlainText);
  column->addWidget(message_, 0, Qt::AlignHCenter);
  status_ = wrapped_label("subtitle", this);
  status_->setTextFormat(Qt::PlainText);
  status_->hide();
  column->addWidget(status_, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  save_ = new QPushButton(tr_("main.qr_save"), this);
  set_button_icon(save_, "download", TEXT, 16);
  save_->setObjectName("secondary");
  save_->setCursor(Qt::PointingHandCursor);
  save_->hide();
  connect(save_, &QPushButton::clicked, this, &QrDialog::_on_save);
  close_ = new QPushButton(tr_("main.qr_close"), this);
  close_->setCursor(Qt::PointingHandCursor);
  close_->setDefault(true);
  connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(save_);
  buttons->addStretch(1);
  buttons->addWidget(close_);
  column->addLayout(buttons);
}

void QrDialog::show_code(const std::string& config) {
  try {
    // Only QrError is handled here, as a configuration that does not fit; another exception passes
    // to the caller, and open_qr_dialog shows its text.
    matrix_ = qr::encode(config);
  } catch (const qr::QrError&) {
    show_problem(tr_("main.qr_too_large", {{"name", name_.toStdString()}}));
    return;
  }
  icon_->set("qr-code", "primary");
  _draw_code();
  code_frame_->show();
  message_->setObjectName("subtitle");  // the hint reads as secondary text under the code
  // Qt does not apply style sheet rules chosen by object name again when the name changes, so the
  // label must be polished anew; this also undoes the look show_problem gave it.
  repolish(message_);
  message_->setText(tr_("main.qr_hint"));
  save_->show();
}

void QrDialog::show_remade(const QString& date) {
  notice_->setText(tr_("main.qr_remade", {{"name", name_.toStdString()}, {"date", date.toStdString()}}));
  notice_->show();
}

void QrDialog::show_problem(const QString& message) {
  // Without the matrix, the later showEvent draws nothing and save_png refuses. Dropping the image
  // and module size too makes a following show_code paint afresh.
  matrix_.reset();
  image_ = QImage();
  module_px_ = 0;
  code_->clear();
  code_frame_->hide();
  save_->hide();
  status_->hide();
  notice_->hide();
  icon_->set("exclamation-triangle-fill", "warn");
  message_->setObjectName("qrProblem");  // the message is the content: body text
  repolish(message_);
  message_->setText(message);
}

void QrDialog::_draw_code() {
  if (!matrix_) return;
  const qreal ratio = std::max<qreal>(1.0, devicePixelRatioF());
  // The quiet zone counts on both sides. For instance, were the total 65 modules, MIN_CODE_PX 300
  // and the ratio 1.5, 300 * 1.5 / 65 = 6.9 rounds up to 7 pixels a module: an image 455 pixels
  // wide, shown in a label of 304 interface pixels.
  const int modules = matrix_->size() + 2 * qr::QUIET_ZONE;
  // Whole device pixels per module, enough for MIN_CODE_PX interface pixels.
  const int px = std::max(1, static_cast<int>(std::ceil(MIN_CODE_PX * ratio / modules)));
  if (px == module_px_ && !image_.isNull() && image_.devicePixelRatio() == ratio) return;
  QImage image(modules * px, modules * px, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  for (int y = 0; y < matrix_->size(); ++y) {
    for (int x = 0; x < matrix_->size(); ++x) {
      if (!matrix_->dark(x, y)) continue;
      for (int row = 0; row < px; ++row) {
        // Grayscale8 holds one byte per pixel, so px is also the byte count to fill. Rows are
        // reached through scanLine because QImage may pad them. With 7 pixels a module and a quiet
        // zone of 4, module x = 2 fills columns 42 to 48.
        uchar* line = image.scanLine((y + qr::QUIET_ZONE) * px + row);
        std::fill_n(line + (x + qr::QUIET_ZONE) * px, px, uchar(0));
      }
    }
  }
  // The ratio changes no pixels; it makes Qt show the image at its width divided by the ratio, so
  // each module keeps whole device pixels.
  image.setDevicePixelRatio(ratio);
  image_ = image;
  module_px_ = px;
  QPixmap pixmap = QPixmap::fromImage(image_);
  pixmap.setDevicePixelRatio(ratio);
  code_->setPixmap(pixmap);
  // The label's size in interface pixels, rounded up so the code is never cut.
  const int side = static_cast<int>(std::ceil(image_.width() / ratio));
  code_->setFixedSize(side, side);
}

// show_code has already drawn once before the dialog opens, so this call matters when the ratio
// turns out different; with a problem on display it does nothing.
void QrDialog::showEvent(QShowEvent* event) {
  // The density of the screen the dialog really opens on.
  _draw_code();
  QDialog::showEvent(event);
}

bool QrDialog::save_png(const QString& path) {
  if (!matrix_) return false;
  status_->show();
  try {
    // The file is written from the matrix, not from image_, so the pixel size chosen for this
    // screen is not passed on to it.
    qr::write_png(*matrix_, path.toStdString());
  } catch (const std::exception& e) {
    status_->setText(tr_("main.qr_save_error", {{"error", e.what()}}));
    return false;
  }
  status_->setText(tr_("main.qr_saved", {{"path", QDir::toNativeSeparators(path).toStdString()}}));
  return true;
}

void QrDialog::_on_save() {
  const QString suggested = QDir::home().filePath(name_ + ".png");
  QString path = QFileDialog::getSaveFileName(this, tr_("main.qr_save_title"), suggested, "PNG (*.png)");
  // An empty path means the user cancelled.
  if (path.isEmpty()) return;
  if (QFileInfo(path).suffix().isEmpty()) path += ".png";
  // The result can be ignored, since save_png reports success or failure in the status label.
  save_png(path);
}

namespace {

// A code on screen may end up in an app that never fetches it again: the
// client keeps its keys from now on. When they had to be made again since the
// code was last shown, the dialog says that the old code is dead.
void pin_shown_client(AgentController* agent, QrDialog* dialog) {
  try {
    auto before = agent->pin_client(dialog->client().toStdString());
    // No notice appears when the agent returns nothing or gives no date of remaking.
    if (before && before->remade) dialog->show_remade(QString::fromStdString(*before->remade));
  } catch (const std::exception& e) {
    // A failed pin is only logged, and the code stays on screen.
    log_warning(lc_qr(), "no se pudo fijar el cliente %s: %s", dialog->client().toStdString(), e.what());
  }
}

}  // namespace

// Returns an already opened dialog, even when it only shows a problem. It deletes itself on
// closing, so a caller must not use the plain pointer after that.
QrDialog* open_qr_dialog(AgentController* agent, const QString& name, QWidget* parent, const QString& unavailable) {
  auto* dialog = new QrDialog(name, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const std::string client = name.toStdString();
  if (!agent) {
    // Without an agent, the caller's reason is shown if it gave one, otherwise the general
    // message.
    dialog->show_problem(unavailable.isEmpty() ? tr_("main.qr_not_client", {{"name", client}}) : unavailable);
  } else {
    try {
      // The configuration goes into the code and nowhere else.
      std::optional<std::string> config = agent->client_config(client);
      if (config) {
        dialog->show_code(*config);
        // A configuration too large to encode leaves a message instead of a code, and then the
        // client is not pinned.
        if (dialog->has_code()) pin_shown_client(agent, dialog);
      } else {
        dialog->show_problem(tr_("main.qr_not_client", {{"name", client}}));
      }
    } catch (const std::exception& e) {
      dialog->show_problem(QString::fromStdString(e.what()));
    }
  }
  // open returns at once instead of waiting for the user, so the content has to be ready before
  // it.
  dialog->open();
  return dialog;
}

}  // namespace veltra::ui
