/*
 * Builds the reusable pieces of the desktop look on top of Qt: brand, badges, switch, spinner,
 * loading skeleton, plan banner, indicator tiles, language menu, activity log, message boxes and
 * tray notice. Colours, tones and the assets folder come from the style tokens, pictures come from
 * the icons helpers, and most fonts and frames are picked by object name from the global
 * stylesheet. Constructors create the children and hand them to Qt's parent ownership; later
 * changes go through methods such as set(), show_alert() or rebuild(). Where a size depends on the
 * text, the style has to be applied before the font is measured. Moving parts keep a small state
 * value (knob position, angle, pulse) that a timer or animation advances and the painting code
 * reads.
 */
#include "ui/widgets.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextFrame>
#include <QToolButton>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "i18n.h"

namespace veltra::ui {

namespace {

constexpr char TRANSPARENT[] = "background: transparent;";

// A label that shortens its text with an ellipsis instead of growing or being
// cut off; the full text stays in the tooltip of its owner.
class ElidingLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // A minimum width of zero lets a layout squeeze the label below its text, which is what makes
  // the ellipsis appear. The height stays that of QLabel, so the line is not clipped vertically.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  // Replaces QLabel's painting altogether. text() keeps the full string and only the drawn copy is
  // shortened, so widening the label brings the rest back. The string is drawn as plain text:
  // markup would show its tags.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QRect area = contentsRect();
    QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, alignment(), palette(), isEnabled(), shown, foregroundRole());
  }
};

}  // namespace

// ---- logo and word mark ----

QWidget* logo_widget(int height, QWidget* parent) {
  // The error_code overload makes a failed lookup count as "no file" instead of throwing, so the
  // text fallback below is reached.
  std::error_code ec;
  std::filesystem::path file = assets_root() / "logo.svg";
  if (std::filesystem::is_regular_file(file, ec)) {
    auto* svg = new QSvgWidget(QString::fromStdString(file.string()), parent);
    if (svg->renderer()->isValid()) {
      // The view box crops the drawing to LOGO_BOX, and the width follows from its proportions: a
      // box of 200 by 100 at height 30 gives a widget 60 wide. Changing one without the other
      // would distort the logo.
      svg->renderer()->setViewBox(LOGO_BOX);
      svg->setFixedSize(static_cast<int>(height * LOGO_BOX.width() / LOGO_BOX.height()), height);
      svg->setStyleSheet(TRANSPARENT);
      return svg;
    }
    // The widget already belongs to `parent`; without the delete a blank child would stay there
    // beside the text label.
    delete svg;
  }
  auto* label = new QLabel("Veltra", parent);
  label->setObjectName("brand");
  return label;
}

// Sets the logo and the word side by side. The logo sits in a box of its own so that a top margin
// can lower it without moving the word; the word is lowered separately through its padding.
Brand::Brand(int height, int font_px, QWidget* parent) : QWidget(parent) {
  setStyleSheet(TRANSPARENT);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* box = new QWidget(this);
  box->setStyleSheet(TRANSPARENT);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, std::max(2, static_cast<int>(height * BAJADA)), 0, 0);
  column->setSpacing(0);
  logo_ = logo_widget(std::max(8, static_cast<int>(height * ESCALA)), box);
  column->addWidget(logo_);
  row->addWidget(box, 0, Qt::AlignVCenter);

  word_ = new QLabel(QStringLiteral("Veltra<span style='color:%1'>.</span>").arg(PRIMARY), this);
  word_->setObjectName("brand");
  word_->setTextFormat(Qt::RichText);
  // For a height of 40 this is max(4, 12) + TEXTO_BAJA, so the word goes down in step with the
  // logo; the floor of 4 counts for small heights.
  int offset = std::max(4, static_cast<int>(height * 0.3)) + TEXTO_BAJA;
  QString own = QStringLiteral("padding-top: %1px; margin-left: -2px;").arg(offset);
  // A `font_px` of zero or less adds no size here, which leaves the one from the "brand" rule of
  // the stylesheet in force.
  if (font_px > 0) own = QStringLiteral("font-size: %1px; ").arg(font_px) + own;
  word_->setStyleSheet(own);
  row->addWidget(word_, 0, Qt::AlignVCenter);
}

// ---- badges and capsules ----

Badge::Badge(const QString& text, const QString& kind, QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  set(text, kind);
}

// An unknown or empty kind falls to the muted badge, so a caller's new kind shows in grey until it
// gets a line here and a stylesheet rule.
QString Badge::object_name_for(const QString& kind) {
  if (kind == "ok") return "badgeOk";
  if (kind == "warn") return "badgeWarn";
  if (kind == "bad") return "badgeBad";
  if (kind == "pill") return "pill";
  return "badgeMuted";
}

// The order matters: the object name selects the rule, repolish() applies its font, and only then
// do the font metrics give the right width. The 26 extra pixels leave room around the text.
void Badge::set(const QString& text, const QString& kind) {
  setText(text);
  setObjectName(object_name_for(kind));
  repolish(this);
  setMinimumWidth(fontMetrics().horizontalAdvance(text) + 26);
}

IconPill::IconPill(const QString& icon_name, const QString& text, const QString& tone, int icon_size,
                   QWidget* parent)
    : QFrame(parent), icon_name_(icon_name), icon_size_(icon_size) {
  setObjectName("iconPill");
  // The selectors name the frame and its text label, so the border and background do not spread to
  // the icon label inside.
  setStyleSheet(
      "QFrame#iconPill { background-color: #f3f5f7; border: 1px solid #e5e9ef; border-radius: 12px; }"
      "QLabel#iconPillText { color: #374151; font-family: 'Poppins', 'Segoe UI', sans-serif; font-size: 11px; "
      "font-weight: 600; background: transparent; }");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 4, 12, 4);
  row->setSpacing(6);
  icon_ = icons::icon_label(icon_name, MUTED, icon_size, this);
  text_ = new QLabel(this);
  text_->setObjectName("iconPillText");
  row->addWidget(icon_);
  row->addWidget(text_);
  set(text, tone);
}

void IconPill::set(const QString& text, const QString& tone) {
  // An unknown tone is stored as "muted", so tone_ names an entry of the tone table and the icon
  // lookup below finds it.
  tone_ = find_tone(tone) ? tone : QStringLiteral("muted");
  text_->setText(text);
  // Applies the pill's stylesheet now; before the first show the metrics could still be those of
  // the default font, and the width would be wrong.
  text_->ensurePolished();
  text_->setMinimumWidth(text_->fontMetrics().horizontalAdvance(text) + 14);
  icon_->setPixmap(icons::pixmap(icon_name_, tone_or(tone_, "muted").fg, icon_size_));
}

// Only stores the name. The picture changes at the next set(), so call this one first.
void IconPill::set_icon(const QString& icon_name) { icon_name_ = icon_name; }

// ---- switch ----

Switch::Switch(int width, int height, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(width, height);
  // The animation writes through the Qt property "knob", so that name has to match the declared
  // property. The toggled() connection below starts it for clicks and for setChecked() alike.
  animation_ = new QPropertyAnimation(this, "knob", this);
  animation_->setDuration(ANIMATION_MS);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(this, &QAbstractButton::toggled, this, [this](bool checked) { animate_to(checked); });
}

void Switch::set_knob(qreal position) {
  knob_ = position;
  update();
}

QSize Switch::sizeHint() const { return size(); }

// Starts from the knob's present position, not from the opposite end, so a switch flipped back
// halfway turns round where it is instead of jumping.
void Switch::animate_to(bool checked) {
  animation_->stop();
  animation_->setStartValue(knob_);
  animation_->setEndValue(checked ? 1.0 : 0.0);
  animation_->start();
}

// QAbstractButton calls this from setChecked() before it emits toggled(). With signals allowed
// nothing is moved here and the animation does the work.
void Switch::checkStateSet() {
  QAbstractButton::checkStateSet();
  // With signals blocked no toggled() arrives to move the knob: put it at the
  // end that matches the state at once (the state comes from outside, not
  // from the user's hand).
  if (signalsBlocked()) {
    animation_->stop();
    set_knob(isChecked() ? 1.0 : 0.0);
  }
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal w = width();
  const qreal h = height();
  const qreal r = h / 2.0;
  QColor track = !isEnabled() ? QColor(BORDER) : isChecked() ? QColor(PRIMARY) : QColor("#d7dce3");
  painter.setPen(Qt::NoPen);
  painter.setBrush(track);
  painter.drawRoundedRect(QRectF(0, 0, w, h), r, r);

  const qreal margin = 2.0;
  // With a switch of 44 by 24 the knob is 20 wide and travels 20, so its centre runs from 12 (off)
  // to 32 (on), which leaves the same margin of 2 at both ends.
  const qreal diameter = h - 2 * margin;
  const qreal travel = w - h;
  const qreal centre_x = margin + diameter / 2 + travel * knob_;
  // The disabled track is nearly as pale as the knob, so a thin outline keeps the knob visible.
  painter.setPen(isEnabled() ? QPen(Qt::NoPen) : QPen(QColor(MUTED), 0.5));
  painter.setBrush(QColor("#ffffff"));
  painter.drawEllipse(QRectF(centre_x - diameter / 2, margin, diameter, diameter));
}

// ---- spinner ----

QPixmap spinner_pixmap(int angle, int size, int thickness, const QColor& color) {
  QPixmap canvas = icons::lienzo(size);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the arc, so half its thickness falls outside this box; the inset keeps
  // the stroke within the pixmap.
  QRectF box(thickness, thickness, size - 2 * thickness, size - 2 * thickness);
  QColor faint = color;
  faint.setAlpha(70);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(faint, thickness));
  // Qt measures arcs in sixteenths of a degree: 5760 is the full faint ring (360 * 16) and the
  // 1600 below is a bright arc of 100 degrees. Positive angles run counter-clockwise, hence the
  // minus sign, which makes a growing `angle` turn clockwise.
  painter.drawArc(box, 0, 5760);
  QPen arc(color, thickness);
  arc.setCapStyle(Qt::RoundCap);
  painter.setPen(arc);
  painter.drawArc(box, -angle * 16, 1600);
  return canvas;
}

// The button is also the QObject parent, so the spinner and its timer go when the button is
// destroyed.
ButtonSpinner::ButtonSpinner(QAbstractButton* button, int size, int thickness, const QColor& color)
    : QObject(button), button_(button), size_(size), thickness_(thickness), color_(color) {
  timer_.setInterval(INTERVAL_MS);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void ButtonSpinner::start() {
  // A second start() while running would save a spinner frame as the button's icon, and stop()
  // would then put that frame back for good.
  if (running()) return;
  saved_icon_ = button_->icon();
  angle_ = 0;
  // Draws the first frame at once instead of waiting for the first timer interval.
  tick();
  timer_.start();
}

// Puts back the icon saved by start(); an icon given to the button while it was spinning is lost.
// When not running it leaves the button alone, so an old saved icon cannot replace the current
// one.
void ButtonSpinner::stop() {
  if (!running()) return;
  timer_.stop();
  button_->setIcon(saved_icon_);
}

void ButtonSpinner::tick() {
  angle_ = (angle_ + STEP_DEGREES) % 360;
  // The spinner keeps the room the button's own icon leaves before the text.
  const int gap = std::max(0, button_->iconSize().width() - size_);
  button_->setIcon(QIcon(pad_right(spinner_pixmap(angle_, size_, thickness_, color_), gap)));
}

// ---- button icons ----

QPixmap pad_right(const QPixmap& pixmap, int gap) {
  if (gap <= 0) return pixmap;
  const qreal density = pixmap.devicePixelRatio();
  const QSize logical = (QSizeF(pixmap.size()) / density).toSize();
  QPixmap padded(QSizeF(QSizeF(logical.width() + gap, logical.height()) * density).toSize());
  // Set before the painter is opened, so that the drawing below works in logical coordinates and
  // the picture keeps its size on dense screens.
  padded.setDevicePixelRatio(density);
  // A new QPixmap holds undefined pixels, so the added columns have to be cleared explicitly.
  padded.fill(Qt::transparent);
  QPainter painter(&padded);
  painter.drawPixmap(0, 0, pixmap);
  return padded;
}

void set_button_icon(QAbstractButton* button, const QString& name, const QString& color, int size) {
  button->setIcon(QIcon(pad_right(icons::pixmap(name, color, size), BUTTON_ICON_GAP)));
  // The icon size has to include the gap; with `size` alone Qt would scale the widened picture
  // down to fit.
  button->setIconSize(QSize(size + BUTTON_ICON_GAP, size));
}

// ---- skeleton rows ----

FilasFantasma::FilasFantasma(QTableWidget* table, QWidget* parent) : QWidget(parent), table_(table) {
  // One pulse goes from 0.45 up to 1.0 and back in 1.6 seconds. Start and end are equal, so the
  // endless loop (-1) has no visible jump.
  pulse_animation_.setDuration(1600);
  pulse_animation_.setStartValue(0.45);
  pulse_animation_.setKeyValueAt(0.5, 1.0);
  pulse_animation_.setEndValue(0.45);
  pulse_animation_.setEasingCurve(QEasingCurve::InOutSine);
  pulse_animation_.setLoopCount(-1);
  connect(&pulse_animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    pulse_ = value.toReal();
    update();
  });
}

int FilasFantasma::header_height() const {
  return std::max(28, table_->horizontalHeader()->sizeHint().height());
}

int FilasFantasma::row_height() const { return std::max(30, table_->verticalHeader()->defaultSectionSize()); }

// As many whole rows as fit under the header, from 1 to 6. With a height of 130, a header of 28
// and rows of 30 that is 102 / 30 = 3. paintEvent() indexes _VARIA with the row number, so raising
// the 6 needs as many entries there.
int FilasFantasma::row_count() const {
  return std::max(1, std::min(6, (height() - header_height()) / row_height()));
}

bool FilasFantasma::pulsing() const { return pulse_animation_.state() == QAbstractAnimation::Running; }

// The pulse runs only while the widget is shown, so a hidden skeleton causes no repaints;
// hideEvent() is the counterpart.
void FilasFantasma::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  pulse_animation_.start();
}

void FilasFantasma::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  pulse_animation_.stop();
}

void FilasFantasma::paint_bars(QPainter& painter, double centre, double bar_height, double factor) const {
  // The usable width, less one pixel of border on each side, is split into quarters, so the 4.0
  // goes together with the number of entries in _ANCHOS.
  const double column = (width() - 2) / 4.0;
  for (size_t c = 0; c < _ANCHOS.size(); ++c) {
    // The bar takes a share of the column less 12 pixels on each side, capped at 0.9 and never
    // under 18 pixels. In a column of 100 a share of 0.5 gives 76 * 0.5 = 38.
    double bar = std::max(18.0, (column - 24) * std::min(0.9, _ANCHOS[c] * factor));
    QRectF rect(1 + c * column + 12, centre - bar_height / 2, bar, bar_height);
    painter.drawRoundedRect(rect, bar_height / 2, bar_height / 2);
  }
}

void FilasFantasma::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor("#e5e9ef"), 1));
  painter.setBrush(QColor("#ffffff"));
  // Half a pixel of inset puts the one-pixel border on whole pixels, which keeps it sharp under
  // antialiasing.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

  const int header = header_height();
  const int row = row_height();
  QColor bar("#e6eaf0");
  // Only the bars fade with the pulse; the frame and the separator lines keep full strength.
  bar.setAlphaF(pulse_);

  painter.setPen(Qt::NoPen);
  painter.setBrush(bar);
  paint_bars(painter, header / 2.0, 8, 0.7);
  painter.setPen(QPen(QColor("#e5e9ef"), 1));
  painter.drawLine(QPointF(1, header), QPointF(width() - 2, header));

  const int rows = row_count();
  for (int i = 0; i < rows; ++i) {
    const int top = header + i * row;
    painter.setPen(Qt::NoPen);
    painter.setBrush(bar);
    paint_bars(painter, top + row / 2.0, 10, _VARIA[i]);
    // The last row gets no line under it.
    if (i < rows - 1) {
      painter.setPen(QPen(QColor("#f0f2f5"), 1));
      painter.drawLine(QPointF(1, top + row), QPointF(width() - 2, top + row));
    }
  }
}

// ---- plan banner ----

PlanBanner::PlanBanner(std::function<void()> on_plans, QWidget* parent) : QFrame(parent) {
  setObjectName("planBanner");
  // The banner takes no room until show_info() or show_alert() gives it something to say.
  hide();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  icon_->setFixedSize(16, 16);
  icon_->setStyleSheet(TRANSPARENT);
  text_ = new QLabel(this);
  text_->setObjectName("planBannerText");
  text_->setWordWrap(true);
  button_ = new QPushButton(this);
  button_->setObjectName("planBannerBtn");
  button_->setCursor(Qt::PointingHandCursor);
  button_->hide();
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1);
  row->addWidget(button_);
  // The callback is moved into the connection and lives as long as it does. An empty one is
  // allowed: the click then does nothing.
  connect(button_, &QPushButton::clicked, this, [on_plans = std::move(on_plans)] {
    if (on_plans) on_plans();
  });
}

void PlanBanner::show_info(const QString& text) {
  // The tone is a dynamic property that stylesheet rules can match. Setting it restyles nothing by
  // itself; repaint_tone() has to follow, as it does at the end of both show methods.
  setProperty("tone", "info");
  icon_->setPixmap(icons::pixmap("info-circle-fill", MUTED, 16));
  text_->setText(text);
  button_->hide();
  repaint_tone();
}

void PlanBanner::show_alert(const QString& text, const QString& button) {
  setProperty("tone", "alert");
  icon_->setPixmap(icons::pixmap("exclamation-triangle-fill", AMBER, 16));
  text_->setText(text);
  button_->setText(button);
  button_->show();
  repaint_tone();
}

void PlanBanner::hide_banner() { hide(); }

void PlanBanner::repaint_tone() {
  show();
  // The text's rule depends on the frame's tone: re-polish both.
  repolish(this);
  repolish(text_);
}

// ---- count bubble ----

CountBadge::CountBadge(int count, QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setFixedHeight(20);
  set(count);
}

void CountBadge::set(int count) {
  count_ = count;
  // Two digits at most: 99 is shown as it is, 100 becomes "99+". count_ keeps the real number.
  QString text = count < 100 ? QString::number(count) : QStringLiteral("99+");
  setText(text);
  setStyleSheet(QStringLiteral("background-color: %1; color: #ffffff; border-radius: 10px; "
                               "font-family: 'Poppins', 'Segoe UI', sans-serif; font-size: 11px; "
                               "font-weight: 700; padding: 0 6px;")
                    .arg(count != 0 ? "#0ea2bd" : "#c9d1da"));
  // The stylesheet was just replaced, so it has to be applied before measuring. The 12 added below
  // equals the padding of 6 on both sides, and the minimum of 20 matches the fixed height, so a
  // single digit sits in a circle.
  ensurePolished();
  setMinimumWidth(std::max(20, fontMetrics().horizontalAdvance(text) + 12));
}

// ---- indicator tile ----

StatTile::StatTile(const QString& label, const QString& value, const QString& detail, const QString& icon,
                   QWidget* parent)
    : QFrame(parent), icon_(icon) {
  setObjectName("tile");
  setFixedHeight(76);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);
  round_ = new RoundIcon(icon, "primary", 36, this);
  row->addWidget(round_, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  column->setSpacing(0);
  label_ = new ElidingLabel(label, this);
  label_->setObjectName("kpiLabel");
  value_ = new ElidingLabel(value, this);
  value_->setObjectName("kpi");
  detail_ = new ElidingLabel(detail, this);
  detail_->setObjectName("kpiDetail");
  detail_->setToolTip(detail);
  column->addWidget(label_);
  column->addWidget(value_);
  column->addWidget(detail_);
  row->addLayout(column, 1);
}

// Replaces the tile's content except its label. A kind other than ok, warn or bad gets the primary
// tone. An icon passed here counts for this call only: icon_ is not changed, so a later call with
// an empty `icon` brings back the one from the constructor.
void StatTile::set(const QString& value, const QString& detail, const QString& kind, const QString& icon) {
  value_->setText(value);
  detail_->setText(detail);
  detail_->setToolTip(detail);
  bool state = kind == "ok" || kind == "warn" || kind == "bad";
  round_->set(icon.isEmpty() ? icon_ : icon, state ? kind : QStringLiteral("primary"));
}

// ---- language button ----

LanguageButton::LanguageButton(QWidget* parent) : QPushButton(parent) {
  setObjectName("ghost");
  set_button_icon(this, "globe2", MUTED, 14);
  setCursor(Qt::PointingHandCursor);
  menu_ = new QMenu(this);
  setMenu(menu_);
  rebuild();
}

// Fills the menu anew and shows the active code in capitals on the button. Checked marks are
// computed from i18n's current language, so call it after each language change, including changes
// made elsewhere.
void LanguageButton::rebuild() {
  // The action being triggered may be among the old ones: let it finish its
  // signal before it goes.
  for (QAction* action : menu_->actions()) {
    menu_->removeAction(action);
    action->deleteLater();
  }
  const QString current = QString::fromStdString(i18n::current_language());
  for (const auto& [code_text, name] : i18n::LANGS) {
    const QString code = QString::fromStdString(code_text);
    QAction* action = new QAction(QString::fromStdString(name), menu_);
    action->setCheckable(true);
    action->setChecked(code == current);
    // `code` is captured by value because the loop variable is gone by the time the entry is
    // clicked.
    connect(action, &QAction::triggered, this, [this, code] { choose(code); });
    menu_->addAction(action);
  }
  setText(current.toUpper());
}

void LanguageButton::choose(const QString& code) {
  if (code.toStdString() == i18n::current_language()) {
    rebuild();  // the click unchecked the entry of the active language
    return;
  }
  // The language is switched before the menu is rebuilt, since rebuild() reads it back, and
  // changed() comes last so that listeners already find the new language in force.
  i18n::set_language(code.toStdString(), true);
  rebuild();
  Q_EMIT changed(code);
}

// ---- activity log ----

ActivityLog::ActivityLog(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  measure(true);
}

// Adds one line at the end and scrolls to it, even when the reader had scrolled up; only resizing
// and restyling respect the reader's position.
void ActivityLog::append_line(const QString& line) {
  // Plain text: lines from the agent or the network are never markup.
  QTextBlockFormat format;
  format.setLineHeight(line_height_, QTextBlockFormat::FixedHeight);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  // An empty document already holds one block. Formatting that block instead of inserting another
  // avoids a blank first line.
  if (document()->isEmpty())
    cursor.setBlockFormat(format);
  else
    cursor.insertBlock(format);
  cursor.insertText(line);
  moveCursor(QTextCursor::End);
  scroll_to_end();
}

void ActivityLog::scroll_to_end() {
  document()->documentLayout()->documentSize();  // lays the new line out, which sets the scroll range
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

bool ActivityLog::at_end() const { return verticalScrollBar()->value() >= verticalScrollBar()->maximum(); }

void ActivityLog::measure(bool follow) {
  // Rounded up to whole pixels, so that each line has the same integer height and the remainder in
  // fit_bottom_margin() is exact: a spacing of 15.2 becomes 16.
  const int height = static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()));
  if (height != line_height_) {
    line_height_ = height;
    QTextBlockFormat format;
    format.setLineHeight(line_height_, QTextBlockFormat::FixedHeight);
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    // Merging changes the line height of the existing lines and keeps their other block
    // properties.
    all.mergeBlockFormat(format);
  }
  fit_bottom_margin(follow);
}

void ActivityLog::fit_bottom_margin(bool follow) {
  // Guards the remainder below against division by zero while no line height has been measured.
  if (line_height_ <= 0) return;
  // Lines start at top + k * line height. Scrolled to the end, the top edge
  // shows the document from its height less the visible height; that is a
  // line's start when the bottom room equals the visible height modulo the
  // line height.
  QTextFrameFormat frame = document()->rootFrame()->frameFormat();
  constexpr int MARGIN = 4;
  // With a visible height of 205 and lines of 16 the bottom margin is 13. For n lines the document
  // is 4 + 16n + 13 high, so at the end the view starts at 16n - 188, which is 4 + 16 * (n - 12):
  // exactly the top of a line.
  const int bottom = std::max(0, viewport()->height()) % line_height_;
  // Setting the frame format lays the whole document out again, so it is skipped when the margins
  // already fit.
  if (frame.topMargin() != MARGIN || frame.bottomMargin() != bottom || frame.leftMargin() != MARGIN) {
    // setMargin() sets all four sides, so the bottom one has to come after it.
    frame.setMargin(MARGIN);
    frame.setBottomMargin(bottom);
    document()->rootFrame()->setFrameFormat(frame);
  }
  if (follow) scroll_to_end();
}

// A log that showed its end keeps showing it when it is resized or restyled
// (the lines rewrap and the document grows or shrinks under it).
void ActivityLog::resizeEvent(QResizeEvent* event) {
  // Read before the base class handles the resize, since that changes the scroll range and the
  // answer with it.
  const bool follow = at_end();
  QTextEdit::resizeEvent(event);
  fit_bottom_margin(follow);
}

void ActivityLog::changeEvent(QEvent* event) {
  const bool follow = at_end();
  QTextEdit::changeEvent(event);
  // The base class has taken over the new font or style by now, so measure() sees the new line
  // spacing.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) measure(follow);
}

// ---- message boxes ----

QPixmap round_icon_pixmap(const QString& name, const QString& tone, int size) {
  Tone colours = tone_or(tone, "primary");
  QPixmap canvas = icons::lienzo(size);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(colours.bg));
  painter.drawEllipse(QRectF(0, 0, size, size));
  // The icon takes half the disc and is centred: at size 44 it is 22 wide and starts at 11.
  const int inner = size / 2;
  painter.drawPixmap((size - inner) / 2, (size - inner) / 2, icons::pixmap(name, colours.fg, inner));
  return canvas;
}

void apply_box_look(QMessageBox* box, const QString& icon, const QString& tone) {
  box->setIconPixmap(round_icon_pixmap(icon, tone, 44));
  // Some styles put pictures on the standard buttons (a green tick on Yes, a
  // red circle on No): the product's buttons carry their meaning in words.
  for (QAbstractButton* button : box->buttons()) button->setIcon(QIcon());
}

QMessageBox* product_box(const QString& icon, const QString& tone, const QString& title, const QString& text,
                         QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setWindowTitle(title);
  box->setProperty("look", "product");  // the stylesheet's heading and button rules
  // Set before the text, so that characters such as "<" in the title are shown literally instead
  // of being guessed as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(title);
  box->setInformativeText(text);
  apply_box_look(box, icon, tone);
  return box;
}

QPushButton* add_box_button(QMessageBox* box, const QString& text, QMessageBox::ButtonRole role, bool is_default) {
  QPushButton* button = box->addButton(text, role);
  button->setIcon(QIcon());
  button->setCursor(Qt::PointingHandCursor);
  if (is_default) box->setDefaultButton(button);
  return button;
}

// ---- tray notice ----

namespace {

// The notice's close button: a small round "x" that lights up under the pointer.
class CloseButton : public QToolButton {
 public:
  explicit CloseButton(QWidget* parent) : QToolButton(parent) {
    setObjectName("noticeClose");
    setFixedSize(24, 24);
    setIconSize(QSize(12, 12));
    setIcon(icons::icon("x-lg", MUTED, 12));
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
  }
};

}  // namespace

TrayNotice::TrayNotice(QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("trayNotice");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_StyledBackground);
  setFixedWidth(WIDTH);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 14, 10, 14);
  row->setSpacing(12);
  row->addWidget(new RoundIcon("shield-fill-check", "ok", 36, this), 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  title_ = new QLabel(this);
  title_->setObjectName("noticeTitle");
  title_->setTextFormat(Qt::PlainText);
  text_ = new QLabel(this);
  text_->setObjectName("noticeText");
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(text_);
  row->addLayout(column, 1);
  close_ = new CloseButton(this);
  row->addWidget(close_, 0, Qt::AlignTop);
  connect(close_, &QAbstractButton::clicked, this, &QWidget::hide);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &QWidget::hide);
}

void TrayNotice::show_notice(const QString& title, const QString& text, const QRect& anchor, int timeout_ms) {
  title_->setText(title);
  text_->setText(text);
  // Fonts and layout have to be settled before the height is asked for. The text wraps, so the
  // height depends on the fixed width; sizeHint() serves when there is no height for a width.
  ensurePolished();
  layout()->activate();
  resize(WIDTH, heightForWidth(WIDTH) > 0 ? heightForWidth(WIDTH) : sizeHint().height());
  // An empty anchor means the tray position is unknown. screenAt() gives null for a point on no
  // screen; the primary screen then steps in, and a fixed area if there is none at all.
  QScreen* screen = anchor.isEmpty() ? QGuiApplication::primaryScreen() : QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  constexpr int MARGIN = 12;
  QPoint place;
  if (anchor.isEmpty()) {
    // QRect's bottomRight() is the last pixel inside, hence the -1. In an area of 1920 by 1040 a
    // notice of 320 by 80 goes to (1588, 948) and ends at x 1907, which leaves exactly 12 free
    // pixels.
    place = area.bottomRight() - QPoint(width() + MARGIN - 1, height() + MARGIN - 1);
  } else {
    // Under a tray at the top of the screen, over one at the bottom.
    const bool top = anchor.center().y() < area.center().y();
    place = QPoint(anchor.center().x() - width() / 2, top ? anchor.bottom() + MARGIN : anchor.top() - height() - MARGIN);
    // Centring on a tray icon near a corner would push the notice off the screen. With that 1920
    // wide area and an anchor centred at x 1909, a notice of 320 would start at 1749 and is pulled
    // back to 1587.
    place.setX(std::clamp(place.x(), area.left() + MARGIN, area.right() - width() - MARGIN));
    place.setY(std::clamp(place.y(), area.top() + MARGIN, area.bottom() - height() - MARGIN));
  }
  move(place);
  show();
  raise();
  // Starting a running timer restarts it, so a new notice gets its full time even if the previous
  // one was closed by hand with its countdown still going.
  timer_.start(timeout_ms);
}

// A press anywhere on the notice dismisses it: the labels do not handle mouse presses, so these
// reach the frame. The close button handles its own clicks and hides the notice through its
// connection.
void TrayNotice::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  hide();
}

}  // namespace veltra::ui
