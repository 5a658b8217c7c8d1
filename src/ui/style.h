#pragma once
// The one look of the desktop application: colour and font tokens, the global
// stylesheet (one rule per object name), the dotted background of the entry
// windows and the soft shadow of the cards.
//
// Widgets pick their look by object name ("heroTitle", "secondary", "card").
// A widget whose kind changes while it is shown changes its object name or a
// dynamic property and then calls repolish() so that the new rule applies.

#include <QString>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace veltra::ui {

// Colour tokens.
inline constexpr char PRIMARY[] = "#0ea2bd";        // buttons, links, focus, checked states
inline constexpr char PRIMARY_LIGHT[] = "#1ec3e0";  // button hover, text selection
inline constexpr char PRIMARY_DARK[] = "#0189a1";   // pressed buttons, hover text, pill text
inline constexpr char PRIMARY_SOFT[] = "#e6f6f9";   // pill background, table and menu selection
inline constexpr char TEXT[] = "#1a1f24";           // body text, tooltips' background
inline constexpr char MUTED[] = "#6b7280";          // secondary text and neutral icons
inline constexpr char BG[] = "#f7f8fa";             // window background
inline constexpr char CARD[] = "#ffffff";           // cards, fields, table, log
inline constexpr char BORDER[] = "#e5e9ef";         // thin borders
inline constexpr char RED[] = "#ef4444";            // errors, danger button
inline constexpr char RED_SOFT[] = "#fdecec";       // bad badge background
inline constexpr char GREEN[] = "#16a34a";          // success
inline constexpr char GREEN_SOFT[] = "#e7f6ec";     // ok badge background
// Red and green for text and for what carries white text: RED and GREEN are
// icon tones and too light to read on white (3.8:1 and 3.3:1); these darker
// tones give at least 4.8:1, on white and on their soft backgrounds.
inline constexpr char RED_TEXT[] = "#b91c1c";
inline constexpr char RED_BUTTON[] = "#dc2626";
inline constexpr char GREEN_TEXT[] = "#15783a";
inline constexpr char AMBER[] = "#f59e0b";          // warning icons and badges, plan alert border
// Amber for text and for what carries white text: AMBER itself is too light
// to read on white (about 2.1:1); this darker tone of it gives 5:1.
inline constexpr char AMBER_TEXT[] = "#b45309";
inline constexpr char AMBER_TEXT_HOVER[] = "#92400e";
inline constexpr char AMBER_SOFT[] = "#fef3dd";     // warn badge and plan alert background

// Font stacks: headings, buttons and badges; all other text; the activity log.
inline constexpr char HEAD[] = "'Poppins', 'Segoe UI', 'Helvetica Neue', Arial, sans-serif";
inline constexpr char BODY[] = "'Open Sans', 'Segoe UI', 'Helvetica Neue', Arial, sans-serif";
inline constexpr char LOG_FONT[] = "'Consolas', 'Menlo', 'DejaVu Sans Mono', monospace";

// Icon tones: a foreground colour and its soft background.
struct Tone {
  const char* fg;
  const char* bg;
};
// ok, warn, bad, muted, primary (in that order).
extern const std::vector<std::pair<QString, Tone>> TONES;
// The tone called `name`, or nothing when the table has no such tone.
std::optional<Tone> find_tone(const QString& name);
// The tone called `name`, else the tone called `fallback` (which must exist).
Tone tone_or(const QString& name, const QString& fallback);

// The global stylesheet, applied once to the whole application.
const QString& stylesheet();

// Applies the stylesheet rule that now matches `widget` (after its object name
// or a dynamic property changed): unpolish, polish, repaint.
void repolish(QWidget* widget);

// A stylesheet rule for `selector`: white, with the dotted world map centred
// when the assets folder holds world-map-dots.png.
QString dots_background_qss(const QString& selector);

// Soft drop shadow under a card: offset (0, dy), colour rgb(26, 31, 36) at `alpha`.
void add_shadow(QWidget* widget, int blur = 28, int dy = 8, int alpha = 22);

// Assets folder the look reads (icons, fonts, logo, background): the
// application's assets folder unless pointed elsewhere.
std::filesystem::path assets_root();
// Points the look at another assets folder and forgets the cached icons
// (tests, the gallery). An empty path goes back to the application's folder.
void set_assets_root(const std::filesystem::path& dir);

// Registers every *.ttf file of the assets' fonts folder with the font
// database and makes the base family ("Open Sans", else "Segoe UI") at 10
// points the application's default font. Needs a QGuiApplication. Returns the
// base family.
QString load_fonts();

}  // namespace veltra::ui
