#pragma once
// The branded widgets the windows are assembled from: logo and word mark,
// badges and capsules, the on/off switch, the spinner inside a button, the
// skeleton rows of the client table, the plan banner, the count bubble, the
// indicator tiles and the language button. Colours come from the tokens and
// icons of the look, shapes from the stylesheet rule of each object name.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRectF>
#include <QTextEdit>
#include <QTimer>
#include <QVariantAnimation>
#include <array>
#include <functional>

#include "ui/icons.h"
#include "ui/style.h"

class QTableWidget;
class QPropertyAnimation;
class QMenu;

namespace veltra::ui {

// The part of logo.svg with the mark (width to height about 1.93 to 1).
inline const QRectF LOGO_BOX(55, 106, 530, 274);

// The logo cropped to LOGO_BOX, `height` high and as wide as the box's ratio
// gives; a "brand" label reading "Veltra" when logo.svg is missing.
QWidget* logo_widget(int height = 48, QWidget* parent = nullptr);

// Word mark: the logo followed by "Veltra." with the full stop in teal.
class Brand : public QWidget {
 public:
  static constexpr double BAJADA = 0.26;  // top offset of the logo, fraction of the height
  static constexpr double ESCALA = 0.88;  // logo height, fraction of the height
  static constexpr int TEXTO_BAJA = 5;    // extra pixels that push the word down

  // font_px 0 keeps the "brand" rule's size.
  explicit Brand(int height = 36, int font_px = 0, QWidget* parent = nullptr);
  QWidget* logo() const { return logo_; }
  QLabel* word() const { return word_; }

 private:
  QWidget* logo_;
  QLabel* word_;
};

// Pill badge: kind ok, warn, bad, muted or pill picks the look; any other kind looks muted.
class Badge : public QLabel {
 public:
  explicit Badge(const QString& text = {}, const QString& kind = "muted", QWidget* parent = nullptr);
  void set(const QString& text, const QString& kind);
  // The object name a kind selects.
  static QString object_name_for(const QString& kind);
};

// Neutral capsule with a small icon that carries the state's colour; the text stays dark grey.
class IconPill : public QFrame {
 public:
  explicit IconPill(const QString& icon_name, const QString& text = {}, const QString& tone = "muted",
                    int icon_size = 14, QWidget* parent = nullptr);
  // Text and tone (an unknown tone is muted); redraws the icon in the tone's colour.
  void set(const QString& text, const QString& tone = "muted");
  // Records a new icon, drawn at the next set().
  void set_icon(const QString& icon_name);

  QLabel* icon() const { return icon_; }
  QLabel* text() const { return text_; }
  const QString& tone() const { return tone_; }

 private:
  QString icon_name_;
  int icon_size_;
  QString tone_;
  QLabel* icon_;
  QLabel* text_;
};

// Animated on/off switch: a checkable button drawn as a track with a round knob.
class Switch : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(qreal knob READ knob WRITE set_knob)

 public:
  static constexpr int ANIMATION_MS = 140;

  explicit Switch(int width = 40, int height = 22, QWidget* parent = nullptr);
  // Knob position, 0.0 (left, off) to 1.0 (right, on).
  qreal knob() const { return knob_; }
  void set_knob(qreal position);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void checkStateSet() override;

 private:
  void animate_to(bool checked);

  qreal knob_ = 0.0;
  QPropertyAnimation* animation_;
};

// Room between a button's icon and its text. Qt's style puts the text 4 px
// after the icon, where an icon that fills its box reads as touching it.
inline constexpr int BUTTON_ICON_GAP = 6;
// `pixmap` with `gap` transparent interface pixels added at its right.
QPixmap pad_right(const QPixmap& pixmap, int gap);
// Gives `button` (one that shows a text beside its icon) the icon `name` in
// `color` at `size`, with BUTTON_ICON_GAP after it.
void set_button_icon(QAbstractButton* button, const QString& name, const QString& color, int size = 16);

// One frame of the spinner: a faint full ring and a 100-degree arc at `angle`.
QPixmap spinner_pixmap(int angle, int size = 16, int thickness = 2, const QColor& color = QColor("#ffffff"));

// Turns a spinner inside a button's icon while something runs; owned by the
// button and reused for every wait.
class ButtonSpinner : public QObject {
 public:
  static constexpr int INTERVAL_MS = 40;
  static constexpr int STEP_DEGREES = 30;

  explicit ButtonSpinner(QAbstractButton* button, int size = 16, int thickness = 2,
                         const QColor& color = QColor("#ffffff"));
  bool running() const { return timer_.isActive(); }
  int angle() const { return angle_; }
  // Remembers the button's icon and starts turning; nothing if already running.
  void start();
  // Gives the button its icon back; nothing if not running.
  void stop();

 private:
  void tick();

  QAbstractButton* button_;
  int size_;
  int thickness_;
  QColor color_;
  QTimer timer_;
  int angle_ = 0;
  QIcon saved_icon_;
};

// Skeleton rows: the shape of a client table (header and rows of the real
// table's heights) drawn with grey bars that pulse while the widget is shown.
class FilasFantasma : public QWidget {
 public:
  static constexpr std::array<double, 4> _ANCHOS = {0.42, 0.3, 0.36, 0.48};
  static constexpr std::array<double, 6> _VARIA = {1.0, 0.8, 1.15, 0.9, 1.05, 0.85};

  explicit FilasFantasma(QTableWidget* table, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return {0, 0}; }

  int header_height() const;
  int row_height() const;
  // Rows that fit: 1 to 6.
  int row_count() const;
  bool pulsing() const;
  qreal pulse() const { return pulse_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void paint_bars(QPainter& painter, double centre, double bar_height, double factor) const;

  QTableWidget* table_;
  QVariantAnimation pulse_animation_;
  qreal pulse_ = 0.45;
};

// Banner about the account's plan: a grey note, or an amber alert with a button.
class PlanBanner : public QFrame {
 public:
  explicit PlanBanner(std::function<void()> on_plans = {}, QWidget* parent = nullptr);
  void show_info(const QString& text);
  void show_alert(const QString& text, const QString& button);
  void hide_banner();

  QLabel* icon() const { return icon_; }
  QLabel* text() const { return text_; }
  QPushButton* button() const { return button_; }

 private:
  void repaint_tone();

  QLabel* icon_;
  QLabel* text_;
  QPushButton* button_;
};

// Round count bubble: teal with a count, grey at zero; "99+" from 100 on.
class CountBadge : public QLabel {
 public:
  explicit CountBadge(int count = 0, QWidget* parent = nullptr);
  void set(int count);
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// Compact indicator tile: a round icon and a column of label, value and detail.
class StatTile : public QFrame {
 public:
  explicit StatTile(const QString& label, const QString& value = "-", const QString& detail = {},
                    const QString& icon = "info-circle-fill", QWidget* parent = nullptr);
  // kind ok, warn or bad colours the icon; anything else is the neutral primary.
  // An empty icon means the tile's own icon.
  void set(const QString& value, const QString& detail = {}, const QString& kind = {}, const QString& icon = {});

  QLabel* label() const { return label_; }
  QLabel* value() const { return value_; }
  QLabel* detail() const { return detail_; }
  RoundIcon* round_icon() const { return round_; }

 private:
  QString icon_;
  RoundIcon* round_;
  QLabel* label_;
  QLabel* value_;
  QLabel* detail_;
};

// The activity log: read-only plain-text lines, all of one height. The room
// below the last line is sized to the visible height so that, scrolled to the
// end, the top line starts exactly at the top edge instead of showing cut in
// half; every new line scrolls to the end.
class ActivityLog : public QTextEdit {
 public:
  explicit ActivityLog(QWidget* parent = nullptr);
  void append_line(const QString& line);
  // The height of every line, in interface pixels.
  int line_height() const { return line_height_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool at_end() const;
  // Re-measures the line height from the font and applies it to every line;
  // with `follow`, shows the end again afterwards.
  void measure(bool follow);
  void fit_bottom_margin(bool follow);
  void scroll_to_end();

  int line_height_ = 0;
};

// An icon on a soft round background, as a pixmap (for places that take a
// picture rather than a widget, such as a message box).
QPixmap round_icon_pixmap(const QString& name, const QString& tone, int size);

// A question or message in the product's look: a round icon instead of the
// style's pictures, the title as a heading over the text, and buttons
// without icons. Buttons are added with add_box_button.
QMessageBox* product_box(const QString& icon, const QString& tone, const QString& title, const QString& text,
                         QWidget* parent = nullptr);
// Adds a button to `box`; the default one is drawn as the primary button,
// the others as secondary ones, so that the one Return presses is seen.
QPushButton* add_box_button(QMessageBox* box, const QString& text, QMessageBox::ButtonRole role,
                            bool is_default = false);
// The round icon and icon-less buttons for a box made elsewhere.
void apply_box_look(QMessageBox* box, const QString& icon, const QString& tone);

// A small notice near the tray icon in the product's look (Qt's own balloon
// falls back to an old look that the stylesheet cannot reach): a round icon,
// a title, a text and a small close button. It closes itself after
// `timeout_ms`, or when clicked.
class TrayNotice : public QFrame {
 public:
  static constexpr int WIDTH = 340;
  explicit TrayNotice(QWidget* parent = nullptr);
  // Shows the notice near `anchor` (the tray icon's place on the screen, or
  // an empty rectangle when unknown: then the bottom-right corner).
  void show_notice(const QString& title, const QString& text, const QRect& anchor, int timeout_ms);

  QLabel* title() const { return title_; }
  QLabel* text() const { return text_; }
  QAbstractButton* close_button() const { return close_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QLabel* title_;
  QLabel* text_;
  QAbstractButton* close_;
  QTimer timer_;
};

// Language selector of the main window's header: the current code ("ES") and
// a menu of the six languages. Choosing another language activates and saves
// it, then emits changed(code).
class LanguageButton : public QPushButton {
  Q_OBJECT

 public:
  explicit LanguageButton(QWidget* parent = nullptr);
  // Refills the menu and the button text from the current language.
  void rebuild();

 Q_SIGNALS:
  void changed(const QString& code);

 private:
  void choose(const QString& code);

  QMenu* menu_;
};

}  // namespace veltra::ui
