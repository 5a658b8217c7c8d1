/*
 * Supplies the look shared by the windows: named colour pairs, the application stylesheet,
 * background and shadow helpers, and fonts. The stylesheet is a template with {NAME} tokens that
 * is filled once and then kept for the life of the process. Images and fonts are looked up under
 * assets_root(), which gives either the override or the default folder, with a mutex guarding the
 * override. An override therefore has to be set before the first stylesheet() or load_fonts() call
 * to affect them. A missing asset leads to a plainer look, not an error.
 */
#include "ui/style.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QStyle>
#include <QWidget>
#include <mutex>

#include "config.h"
#include "ui/icons.h"

namespace veltra::ui {

// Each entry pairs a strong colour with a pale one of the same family, so "ok" gives #16a34a with
// #e7f6ec. The names are lookup keys compared exactly, including case, so renaming one changes
// what find_tone() returns to its callers.
const std::vector<std::pair<QString, Tone>> TONES = {
    {"ok", {"#16a34a", "#e7f6ec"}},
    {"warn", {"#b45309", "#fef3dd"}},
    {"bad", {"#b91c1c", "#fdecec"}},
    {"muted", {"#6b7280", "#eef1f5"}},
    {"primary", {"#0ea2bd", "#e6f6f9"}},
};

// A linear search that returns a copy of the tone, or nullopt for an unknown name, which lets the
// caller choose its own default.
std::optional<Tone> find_tone(const QString& name) {
  for (const auto& [key, tone] : TONES)
    if (key == name) return tone;
  return std::nullopt;
}

// An unknown name gives the tone of the fallback: tone_or("other", "muted") returns #6b7280 with
// #eef1f5. The fallback itself must be a name in TONES, because its lookup is dereferenced without
// a check.
Tone tone_or(const QString& name, const QString& fallback) {
  if (auto tone = find_tone(name)) return *tone;
  return *find_tone(fallback);
}

namespace {

// Replaces the token names written as {NAME} in a rule template by their values.
QString fill_tokens(QString qss) {
  // A token used in the template needs an entry here; one without an entry stays in the stylesheet
  // as literal text.
  static const std::vector<std::pair<const char*, const char*>> tokens = {
      {"{PRIMARY_LIGHT}", PRIMARY_LIGHT}, {"{PRIMARY_DARK}", PRIMARY_DARK}, {"{PRIMARY_SOFT}", PRIMARY_SOFT},
      {"{PRIMARY}", PRIMARY},             {"{TEXT}", TEXT},                 {"{MUTED}", MUTED},
      {"{BG}", BG},                       {"{CARD}", CARD},                 {"{BORDER}", BORDER},
      {"{RED_SOFT}", RED_SOFT},           {"{RED}", RED},                   {"{GREEN_SOFT}", GREEN_SOFT},
      {"{GREEN}", GREEN},                 {"{GREEN_TEXT}", GREEN_TEXT},     {"{RED_TEXT}", RED_TEXT},
      {"{RED_BUTTON}", RED_BUTTON},       {"{AMBER_SOFT}", AMBER_SOFT},     {"{AMBER_TEXT_HOVER}", AMBER_TEXT_HOVER},
      {"{AMBER_TEXT}", AMBER_TEXT},       {"{AMBER}", AMBER},
      {"{HEAD}", HEAD},                   {"{BODY}", BODY},                 {"{LOG_FONT}", LOG_FONT},
  };
  // The braces are part of the searched text, so {RED} can't match inside {RED_SOFT}, and the
  // order of the entries doesn't matter for names that share a prefix. The braces of the rules
  // themselves stay, since they don't enclose a bare token name.
  for (const auto& [name, value] : tokens) qss.replace(QLatin1String(name), QLatin1String(value));
  return qss;
}

// Rules select widgets by type, object name and dynamic property, so changing an object name in a
// window drops its styling. An object name outweighs a state on a bare type, which is why #danger
// and the secondary buttons repeat their :disabled colours. Some radii are derived: a button of
// 20px minimum height plus twice 10px padding is 40px tall, so 20px makes round ends, and the
// header's 11px corner is the table's 12px less its 1px border. Keep the text ASCII, as it is read
// as Latin-1.
const char* const STYLESHEET_TEMPLATE = R"QSS(
QWidget { background-color: {BG}; color: {TEXT}; font-family: {BODY}; font-size: 13px; }
QToolTip { background-color: {TEXT}; color: #ffffff; border: none; padding: 6px 8px; }
QLabel { background: transparent; }

QLabel#brand { font-family: {HEAD}; font-size: 24px; font-weight: 700; color: {TEXT}; }
QLabel#heroTitle { font-family: {HEAD}; font-size: 19px; font-weight: 600; color: {TEXT}; }
QLabel#heroSub { color: {MUTED}; font-size: 12px; }
QLabel#title { font-family: {HEAD}; font-size: 18px; font-weight: 600; color: {TEXT}; }
QLabel#cardTitle { font-family: {HEAD}; font-size: 15px; font-weight: 600; color: {TEXT}; }
QLabel#subtitle { color: {MUTED}; font-size: 13px; }
QLabel#fieldLabel { font-family: {HEAD}; font-size: 12px; font-weight: 600; color: #374151; }
QLabel#kpi { font-family: {HEAD}; font-size: 16px; font-weight: 600; color: {TEXT}; }
QLabel#kpiLabel, QLabel#kpiDetail { color: {MUTED}; font-size: 11px; }
QLabel#switchLabel { color: {MUTED}; font-size: 11px; font-weight: 600; }
QLabel#error { color: {RED_TEXT}; font-size: 12px; }
QLabel#link { color: {PRIMARY}; font-size: 12px; }
QLabel#statusOk { color: {GREEN_TEXT}; font-weight: 600; }
QLabel#statusWarn { color: {AMBER_TEXT}; font-weight: 600; }
QLabel#statusBad { color: {RED_TEXT}; font-weight: 600; }
QLabel#value { color: {TEXT}; }

QFrame#planBanner { border-radius: 10px; border: 1px solid {BORDER}; background-color: #f3f5f7; }
QFrame#planBanner[tone="alert"] { border-color: {AMBER}; background-color: {AMBER_SOFT}; }
QLabel#planBannerText { color: {MUTED}; font-size: 12px; background: transparent; }
QFrame#planBanner[tone="alert"] QLabel#planBannerText { color: {TEXT}; font-weight: 600; }
QPushButton#planBannerBtn { background-color: {AMBER_TEXT}; color: #ffffff; border: none; border-radius: 8px;
  padding: 6px 14px; font-weight: 600; }
QPushButton#planBannerBtn:hover { background-color: {AMBER_TEXT_HOVER}; }

QLineEdit { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 10px; padding: 10px 14px;
  color: {TEXT}; selection-background-color: {PRIMARY_LIGHT}; }
QLineEdit:focus { border: 1px solid {PRIMARY}; }
QCheckBox { color: #374151; spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #c9d1da;
  background-color: {CARD}; }
QCheckBox::indicator:checked { background-color: {PRIMARY}; border-color: {PRIMARY}; }

QPushButton { font-family: {HEAD}; font-size: 13px; font-weight: 600; background-color: {PRIMARY};
  color: #ffffff; border: none; border-radius: 20px; padding: 10px 22px; min-height: 20px; }
QPushButton:hover { background-color: {PRIMARY_LIGHT}; }
QPushButton:pressed { background-color: {PRIMARY_DARK}; }
QPushButton:disabled { background-color: #dfe5ec; color: #9aa4b2; }
QPushButton#secondary { background-color: {CARD}; border: 1px solid {BORDER}; color: {TEXT}; }
QPushButton#secondary:hover { border-color: {PRIMARY}; color: {PRIMARY_DARK}; }
QPushButton#secondary:disabled { color: #9aa4b2; border-color: {BORDER}; }
QPushButton#secondarySmall { background-color: {CARD}; border: 1px solid {BORDER}; color: {MUTED};
  font-size: 12px; padding: 6px 14px; border-radius: 16px; }
QPushButton#secondarySmall:hover { border-color: {PRIMARY}; color: {PRIMARY_DARK}; }
QPushButton#secondarySmall:disabled { color: #9aa4b2; border-color: {BORDER}; }
QPushButton#danger { background-color: {RED_BUTTON}; }
QPushButton#danger:hover { background-color: {RED_TEXT}; }
QPushButton#danger:disabled { background-color: #dfe5ec; color: #9aa4b2; }
QPushButton#ghost { background: transparent; color: {MUTED}; padding: 6px 22px 6px 10px; border-radius: 14px; }
QPushButton#ghost:hover { background-color: #eef1f5; color: {TEXT}; }
QPushButton#ghost::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right;
  right: 8px; width: 10px; }
QToolButton { background: transparent; border: none; color: {MUTED}; font-family: {HEAD}; font-size: 12px;
  font-weight: 600; padding: 4px 6px; }
QToolButton:hover { color: {PRIMARY_DARK}; }

/* Qt's own windows (message boxes, dialog button rows, the tray balloon):
   the pill rule of the product's buttons above must not reach their buttons.
   There the default button is primary and the others secondary, so that the
   one Return presses can be seen; no button shows the style's pictures. */
QMessageBox { background-color: {CARD}; }
QMessageBox QLabel { background: transparent; color: {TEXT}; }
QMessageBox[look="product"] QLabel#qt_msgbox_label { font-family: {HEAD}; font-size: 16px; font-weight: 600; }
QMessageBox[look="product"] QLabel#qt_msgbox_informativelabel { color: #374151; min-width: 320px; }
QMessageBox QPushButton, QDialogButtonBox QPushButton { background-color: {CARD}; border: 1px solid {BORDER};
  color: {TEXT}; border-radius: 18px; padding: 8px 20px; min-width: 64px; min-height: 18px; }
QMessageBox QPushButton:hover, QDialogButtonBox QPushButton:hover { background-color: {CARD};
  border-color: {PRIMARY}; color: {PRIMARY_DARK}; }
QMessageBox QPushButton:pressed, QDialogButtonBox QPushButton:pressed { background-color: {PRIMARY_SOFT}; }
QMessageBox QPushButton:default, QDialogButtonBox QPushButton:default { background-color: {PRIMARY};
  border-color: {PRIMARY}; color: #ffffff; }
QMessageBox QPushButton:default:hover, QDialogButtonBox QPushButton:default:hover {
  background-color: {PRIMARY_LIGHT}; border-color: {PRIMARY_LIGHT}; color: #ffffff; }
QMessageBox QPushButton:default:pressed, QDialogButtonBox QPushButton:default:pressed {
  background-color: {PRIMARY_DARK}; border-color: {PRIMARY_DARK}; }
QBalloonTip QPushButton { background: transparent; border: none; border-radius: 0; padding: 0; min-height: 0; }

/* The product's own notice by the tray icon. */
QFrame#trayNotice { background-color: {CARD}; border: 1px solid {BORDER}; border-left: 3px solid {PRIMARY}; }
QFrame#trayNotice QLabel { background: transparent; }
QLabel#noticeTitle { font-family: {HEAD}; font-size: 14px; font-weight: 600; color: {TEXT}; }
QLabel#noticeText { color: {MUTED}; font-size: 12px; }
QToolButton#noticeClose { border-radius: 12px; padding: 0; }
QToolButton#noticeClose:hover { background-color: #eef1f5; }

QFrame#card { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 14px; }
QFrame#hero { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 18px; }
QFrame#tile { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 12px; }
QFrame#card QLabel, QFrame#hero QLabel, QFrame#tile QLabel, QFrame#card QCheckBox, QFrame#hero QCheckBox {
  background: transparent; }

/* Badges after the card rules, and as specific as them, so that a badge
   inside a card keeps its colour instead of the cards' transparent labels. */
QLabel#pill, QLabel#badgeOk, QLabel#badgeWarn, QLabel#badgeBad, QLabel#badgeMuted,
QFrame QLabel#pill, QFrame QLabel#badgeOk, QFrame QLabel#badgeWarn, QFrame QLabel#badgeBad,
QFrame QLabel#badgeMuted {
  font-family: {HEAD}; font-size: 10px; font-weight: 600; border-radius: 10px; padding: 2px 9px; }
QLabel#pill, QFrame QLabel#pill { background-color: {PRIMARY_SOFT}; color: {PRIMARY_DARK}; }
QLabel#badgeOk, QFrame QLabel#badgeOk { background-color: {GREEN_SOFT}; color: {GREEN_TEXT}; }
QLabel#badgeWarn, QFrame QLabel#badgeWarn { background-color: {AMBER_SOFT}; color: #b45309; }
QLabel#badgeBad, QFrame QLabel#badgeBad { background-color: {RED_SOFT}; color: {RED_TEXT}; }
QLabel#badgeMuted, QFrame QLabel#badgeMuted { background-color: #eef1f5; color: {MUTED}; }

QTextEdit { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 12px; font-family: {LOG_FONT};
  font-size: 12px; color: #374151; padding: 6px; }
QTableWidget { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 12px;
  gridline-color: transparent; selection-background-color: {PRIMARY_SOFT}; selection-color: {TEXT};
  alternate-background-color: #fafbfc; }
QTableWidget::item { padding: 6px 8px; border-bottom: 1px solid #f0f2f5; }
QHeaderView::section { background-color: {CARD}; color: {MUTED}; font-family: {HEAD}; font-size: 12px;
  font-weight: 600; border: none; border-bottom: 1px solid {BORDER}; padding: 8px 8px; }
/* The header's first and last sections follow the table's rounded corners. */
QHeaderView { background: transparent; }
QHeaderView::section:first { border-top-left-radius: 11px; }
QHeaderView::section:last { border-top-right-radius: 11px; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }
QScrollBar::handle:vertical { background-color: #d5dbe3; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QScrollBar:horizontal { height: 0px; }
QMenu { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 8px; padding: 6px; }
QMenu::item { padding: 6px 18px; border-radius: 6px; }
QMenu::item:selected { background-color: {PRIMARY_SOFT}; color: {PRIMARY_DARK}; }
)QSS";

// Guards assets_override, which is read and written only while this is held. An empty override
// means that the default folder applies.
std::mutex assets_mutex;
std::filesystem::path assets_override;

// The tick of a checked check box, when the assets folder has one.
QString check_mark_rule() {
  std::error_code ec;
  std::filesystem::path mark = assets_root() / "check-mark.svg";
  // The error_code overload returns false for a missing or unreadable path instead of throwing,
  // and the empty result then leaves the checked box with its fill colour alone.
  if (!std::filesystem::is_regular_file(mark, ec)) return {};
  // The rule sets only the image, so the colours given to the checked indicator in the template
  // still apply. The path is written with forward slashes and in quotes, so a folder name with
  // spaces works in url().
  return QStringLiteral("QCheckBox::indicator:checked { image: url(\"%1\"); }\n")
      .arg(QString::fromStdString(mark.generic_string()));
}

}  // namespace

// Built on the first call and returned by reference from then on. The check mark's path is fixed
// at that moment, so a later set_assets_root() doesn't change it. The tick rule is appended after
// the template, where it adds to the earlier rule for the same indicator.
const QString& stylesheet() {
  static const QString qss = fill_tokens(QString::fromLatin1(STYLESHEET_TEMPLATE)) + check_mark_rule();
  return qss;
}

// Makes Qt match the stylesheet again for a widget whose dynamic property or object name has
// changed, since such a change alone doesn't restyle it. For example, after "tone" becomes "alert"
// on the plan banner, this call brings in the amber border and background. Null is accepted and
// does nothing.
void repolish(QWidget* widget) {
  if (!widget) return;
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

// Returns a copy made under the lock, so the caller can go on using the path while another thread
// sets a new override.
std::filesystem::path assets_root() {
  std::lock_guard lock(assets_mutex);
  return assets_override.empty() ? veltra::assets_dir() : assets_override;
}

// Passing an empty path removes the override and brings back the default folder.
void set_assets_root(const std::filesystem::path& dir) {
  {
    std::lock_guard lock(assets_mutex);
    assets_override = dir;
  }
  // Icon sources cached from the previous folder must be dropped, or they would go on being used.
  // The lock is already released here, because the mutex isn't recursive and a call to
  // assets_root() made under it would deadlock.
  icons::forget_cached_sources();
}

// Returns one complete rule for the given selector, for the caller to put in a stylesheet. The
// file is looked up on each call, so a changed assets folder takes effect the next time.
QString dots_background_qss(const QString& selector) {
  std::error_code ec;
  std::filesystem::path image = assets_root() / "world-map-dots.png";
  // Without the image the area keeps the same white background, so the layout and text contrast
  // don't depend on the file.
  if (!std::filesystem::is_regular_file(image, ec)) return selector + " { background-color: #ffffff; }";
  // Qt's stylesheet url() wants forward slashes on every system.
  QString url = QString::fromStdString(image.generic_string());
  // arg() is applied to the literal before the selector is joined to it, so a percent sign in the
  // selector isn't taken for a placeholder.
  return selector + QStringLiteral(
                        " { background-color: #ffffff; background-image: url(\"%1\"); "
                        "background-position: center; background-repeat: no-repeat; }")
                        .arg(url);
}

// The blur and the downward offset dy are in pixels, and alpha runs from 0, invisible, to 255,
// opaque. A widget holds one graphics effect at a time, so calling this again replaces the earlier
// shadow, and any other effect on the widget is deleted too.
void add_shadow(QWidget* widget, int blur, int dy, int alpha) {
  auto* effect = new QGraphicsDropShadowEffect(widget);
  effect->setBlurRadius(blur);
  effect->setOffset(0, dy);
  effect->setColor(QColor(26, 31, 36, alpha));
  // The widget takes ownership of the effect, so nothing has to free it.
  widget->setGraphicsEffect(effect);
}

// Needs a running QGuiApplication, since the font database depends on it. Returns the family
// chosen as the application font.
QString load_fonts() {
  QDir fonts(QString::fromStdString((assets_root() / "fonts").string()));
  if (fonts.exists()) {
    // Registers the bundled fonts for this process only, without installing them on the system. A
    // file that fails to load is passed over, and the family check below decides by what is really
    // available.
    for (const QString& file : fonts.entryList({"*.ttf"}, QDir::Files, QDir::Name))
      QFontDatabase::addApplicationFont(fonts.filePath(file));
  }
  // Open Sans may come from the bundled files or from the system; either is enough. Otherwise the
  // choice is Segoe UI, the usual Windows interface font.
  QString base = QFontDatabase::families().contains("Open Sans") ? "Open Sans" : "Segoe UI";
  // The size here is 10 points, while stylesheet() sets its own families and pixel sizes. This
  // font therefore shows where those rules don't reach.
  QGuiApplication::setFont(QFont(base, 10));
  return base;
}

}  // namespace veltra::ui
