#pragma once
// What the main window shows: the header (word mark, platform, language,
// account, logout), the plan banner, the hero card (state, capsules, action
// buttons, start-at-boot switch), the four indicator tiles, the client list
// and the activity log.
//
// The panel only presents. It is given the facts of one moment (PanelFacts)
// and rewrites every state-dependent text, colour, icon and table row from
// them; it never runs a program or calls the network. The main window owns it,
// gathers the facts every few seconds and connects the buttons to its jobs.

#include <QIcon>
#include <QRect>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "ui/widgets.h"

class QLabel;
class QMenu;
class QAction;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTextEdit;
class QToolButton;
class QStyledItemDelegate;

namespace veltra::ui {

class Badge;
class ActivityLog;
class Brand;
class ButtonSpinner;
class CountBadge;
class FilasFantasma;
class IconPill;
class LanguageButton;
class PlanBanner;
class RoundIcon;
class StatTile;
class Switch;

// The facts one refresh presents.
struct PanelFacts {
  bool installed = false;        // the WireGuard tools are present
  bool running = false;          // the server tunnel is up
  bool config_exists = false;    // the server configuration file exists
  QString install_hint;          // shown when not installed
  int port = 51820;              // the configured listen port
  Json status = Json::object();  // the agent controller's status map
  Json clients = Json::array();  // the agent controller's client rows
  bool not_server = false;       // the account chose not to use this computer as its server
};

// The tray icon's menu: open the window, a separator, quit. The two entries
// are the menu's actions with object names "trayOpen" and "trayQuit"; texts
// are (re)applied by retranslate_tray_menu.
QMenu* make_tray_menu(QWidget* parent = nullptr);
void retranslate_tray_menu(QMenu* menu);

class ServerPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int MIN_WIDTH = 880;
  static constexpr int MIN_HEIGHT = 720;
  static constexpr int LOG_HEIGHT = 130;
  // The classifications under which a plan without relay cannot receive clients.
  static const std::vector<std::string>& BLOCKED();

  // `email` is the signed-in account's (shown in the header, key of the
  // remembered plan banner); the banner memory lives in `data_dir`.
  ServerPanel(const QString& email, const std::filesystem::path& data_dir, QWidget* parent = nullptr);

  // Every fixed text in the current language; with `facts`, the
  // state-dependent ones too.
  void retranslate(const std::optional<PanelFacts>& facts = std::nullopt);
  // Rewrites everything that depends on the state from `facts`.
  void show_facts(const PanelFacts& facts);
  // Busy presentation over the last facts: spinners, hero texts, the start
  // and stop buttons locked. Re-applied by every show_facts while busy.
  void set_busy(bool busy, bool stopping = false);
  bool busy() const { return busy_; }
  bool stopping() const { return stopping_; }
  // Locks (false) or unlocks (true) reconnect, unlink and logout while a
  // provisioning job runs; the clients area shows the skeleton rows meanwhile.
  void set_leave_buttons(bool active);
  bool configuring() const { return configuring_; }
  // The step of the provisioning in course, shown in the hero while it runs
  // (cleared when the provisioning ends).
  void set_step(const QString& step);
  const QString& step() const { return step_; }
  // The start-at-boot switch, set without emitting autostart_toggled.
  void set_autostart(bool checked, bool enabled);

  // Appends "[HH:MM:SS] message" to the activity log.
  void log(const QString& message);
  // Reads plan_banner.json and shows the mode it remembers for this account.
  void restore_banner();
  // Sets the window's minimum height to what the layout needs (at least MIN_HEIGHT).
  void adjust_minimum_height();

  // ---- widgets (the window connects them; tests read them) ----
  QPushButton* start_button() const { return start_; }
  QPushButton* stop_button() const { return stop_; }
  QPushButton* reconnect_button() const { return reconnect_; }
  QPushButton* unlink_button() const { return unlink_; }
  // Shown instead of start and stop while no account uses this computer.
  QPushButton* make_server_button() const { return make_server_; }
  QPushButton* logout_button() const { return logout_; }
  ButtonSpinner* start_spinner() const { return start_spinner_; }
  ButtonSpinner* stop_spinner() const { return stop_spinner_; }
  ButtonSpinner* logout_spinner() const { return logout_spinner_; }
  Switch* autostart_switch() const { return autostart_; }
  LanguageButton* language_button() const { return language_; }
  PlanBanner* plan_banner() const { return banner_; }
  RoundIcon* hero_icon() const { return hero_icon_; }
  QLabel* hero_title() const { return hero_title_; }
  QLabel* hero_sub() const { return hero_sub_; }
  IconPill* badge_wg() const { return badge_wg_; }
  IconPill* badge_link() const { return badge_link_; }
  IconPill* pill_link() const { return pill_link_; }
  StatTile* tile_clients() const { return tile_clients_; }
  StatTile* tile_link() const { return tile_link_; }
  StatTile* tile_port() const { return tile_port_; }
  StatTile* tile_ip() const { return tile_ip_; }
  CountBadge* count_badge() const { return count_; }
  QStackedWidget* clients_stack() const { return stack_; }
  QTableWidget* clients_table() const { return table_; }
  ActivityLog* log_view() const { return log_; }
  QToolButton* log_button() const { return log_button_; }
  // The banner mode last remembered in this window ("none", "info", "alert"), or empty.
  const QString& banner_mode() const { return banner_mode_; }
  // The table row painted as the spare row, or -1.
  int spare_row() const { return spare_row_; }

  // ---- client rows ----
  // The name of the client shown on `row`; empty for the spare row and outside the list.
  QString client_name(int row) const;
  // The QR button at the end of a client's name cell, in the table's viewport
  // coordinates; empty where `row` has no client.
  QRect qr_button_rect(int row) const;
  // The context menu of `row` (the QR code entry, object name "clientQr"), or
  // nullptr where the row has no client. The caller owns it.
  QMenu* client_menu(int row, QWidget* parent = nullptr);
  // Asks for the QR code of the client on `row` (nothing where there is none).
  void request_qr(int row);

 Q_SIGNALS:
  // The user flipped the start-at-boot switch.
  void autostart_toggled(bool checked);
  // The language was changed from the header.
  void language_changed();
  // The banner's button: the window opens the plans page.
  void plans_requested();
  // The QR code of a client's configuration was asked for (its button in the
  // name cell, its context menu entry or a double click on its row).
  void qr_requested(const QString& name);

 private:
  void _build_ui(const QString& email);
  void _refresh_clients(const Json& clients);
  void _refresh_link_pill(const Json& link);
  void _refresh_plan_banner(const Json& status);
  void _poner_banner(const QString& mode);
  void _recordar_banner(const QString& mode);
  void _poner_hueco(int row);
  void _toggle_log(bool shown);
  void _apply_busy();
  // Hero icon and texts and the start and stop buttons from the last facts,
  // with the busy presentation over them while busy.
  void _present_state();
  void _set_hero_texts(const QString& title, const QString& sub);
  // The leave buttons' tooltips for the current language and configuring flag.
  void _apply_leave_tooltips();
  void _mark_working(QPushButton* button, bool working);

  std::filesystem::path data_dir_;
  QString email_;
  std::optional<PanelFacts> facts_;
  bool busy_ = false;
  bool stopping_ = false;
  bool configuring_ = false;
  bool wifi_noticed_ = false;
  QString step_;
  QString alert_reason_;
  QString banner_mode_;
  int spare_row_ = -1;

  Brand* brand_ = nullptr;
  LanguageButton* language_ = nullptr;
  QLabel* email_label_ = nullptr;
  QPushButton* logout_ = nullptr;
  ButtonSpinner* logout_spinner_ = nullptr;
  PlanBanner* banner_ = nullptr;
  RoundIcon* hero_icon_ = nullptr;
  QLabel* hero_title_ = nullptr;
  QLabel* hero_sub_ = nullptr;
  IconPill* badge_wg_ = nullptr;
  IconPill* badge_link_ = nullptr;
  IconPill* pill_link_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  ButtonSpinner* start_spinner_ = nullptr;
  ButtonSpinner* stop_spinner_ = nullptr;
  QPushButton* make_server_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  QPushButton* unlink_ = nullptr;
  QLabel* autostart_label_ = nullptr;
  Switch* autostart_ = nullptr;
  StatTile* tile_clients_ = nullptr;
  StatTile* tile_link_ = nullptr;
  StatTile* tile_port_ = nullptr;
  StatTile* tile_ip_ = nullptr;
  QLabel* clients_title_ = nullptr;
  QLabel* clients_hint_ = nullptr;
  CountBadge* count_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* empty_title_ = nullptr;
  QLabel* empty_sub_ = nullptr;
  QTableWidget* table_ = nullptr;
  FilasFantasma* skeleton_ = nullptr;
  QStyledItemDelegate* spare_painter_ = nullptr;
  QStyledItemDelegate* name_painter_ = nullptr;
  QToolButton* log_button_ = nullptr;
  ActivityLog* log_ = nullptr;
};

}  // namespace veltra::ui
