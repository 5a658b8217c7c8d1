/*
 * Builds the main panel of the VPN server and keeps it in step with the server's state. A snapshot
 * enters through show_facts, which stores it in facts_ and spreads it over the capsules, tiles,
 * plan banner and client rows. The hero card is redrawn by _present_state from that stored
 * snapshot plus the configuring flag and step, with the busy look laid over it by _apply_busy;
 * set_busy, set_leave_buttons and set_step change those inputs and call it again. Requests for a
 * client's QR code, for the plans or for start at boot leave as signals. Texts come from the
 * catalogue, and retranslate sets them again when the language changes.
 */
#include "ui/server_panel.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "ostrel/relay_mode.h"
#include "platform_utils.h"
#include "ui/icons.h"
#include "ui/style.h"
#include "ui/widgets.h"

VELTRA_LOGGER(lc_panel, "panel")

namespace veltra::ui {

namespace {

// Holds the account's email and the last banner mode, inside data_dir_. _recordar_banner writes it
// and restore_banner reads it back, so the two must agree on its keys.
constexpr char BANNER_FILE[] = "plan_banner.json";
constexpr int BUTTON_ICON = 16;

// The values to insert are std::string, as the catalogue takes them, so callers holding a QString
// convert it first.
QString tr_(const std::string& key, const std::map<std::string, std::string>& variables = {}) {
  return QString::fromStdString(t(key, variables));
}

// A member of a status map as text: empty when absent, null or not a map.
std::string text_of(const Json& map, const char* key) {
  // The three checks come before json_text so that a field the agent has not filled in reads as
  // empty text, which callers compare against instead of testing for the key themselves.
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return {};
  return json_text(map[key]);
}

// A missing key, or a status that is not a map at all, counts as false, so callers can test flags
// before the first full status has arrived.
bool truthy(const Json& map, const char* key) {
  return map.is_object() && map.contains(key) && json_truthy(map[key]);
}

// Returns a reference, not a copy: either into the map, which must outlive it, or to one shared
// null value. Callers therefore test is_null() for "nothing reported" and can pass the result on
// to truthy or text_of, which accept a null.
const Json& member(const Json& map, const char* key) {
  static const Json none;
  if (!map.is_object() || !map.contains(key)) return none;
  return map[key];
}

// A speed as people write it: 150, not 150.0.
std::string speed_text(const Json& speed) {
  // Only a float without a fraction is rewritten: 150.0 equals its floor and gives 150, while
  // 866.7 does not and goes to json_text like integers and strings do.
  if (speed.is_number_float()) {
    double value = speed.get<double>();
    if (std::floor(value) == value) return std::to_string(static_cast<long long>(value));
  }
  return json_text(speed);
}

// Whatever is neither macOS nor Linux gets the Windows icon, and all Linux systems share one icon.
QString os_icon() {
  if (IS_MAC()) return "apple";
  if (IS_LINUX()) return "ubuntu";
  return "windows";
}

// The button is made without text, because retranslate sets the texts once all widgets exist. A
// null object_name leaves the button unnamed, so style rules that select by name pass it by.
QPushButton* action_button(const char* object_name, const QString& icon_name, const char* icon_color,
                           QWidget* parent) {
  auto* button = new QPushButton(parent);
  if (object_name) button->setObjectName(object_name);
  set_button_icon(button, icon_name, icon_color, BUTTON_ICON);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// A scroll bar sits in a container widget that the global QWidget rule
// paints in the window's grey: over a white table or log it shows as a grey
// strip and hides the frame's rounded corner. The container is made clear.
void clear_scroll_bar_container(QAbstractScrollArea* area) {
  // Qt puts each scroll bar into an inner container of the scroll area. The rule selects that
  // container by its object name, so it does not spread to the scroll bar inside; without a name
  // no such selector can be built, and the function leaves things as they are.
  QWidget* container = area->verticalScrollBar()->parentWidget();
  if (!container || container == area || container->objectName().isEmpty()) return;
  container->setStyleSheet(QString("QWidget#%1 { background: transparent; }").arg(container->objectName()));
}

// The spare row below the last client: the list's visible height is rarely a
// whole number of rows, so without room below it the last client would stay
// cut off at the end of scrolling. It is painted as plain card background so
// that it does not read as one more row of the alternating colours.
class HuecoFinal : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    painter->fillRect(option.rect, QColor(CARD));
  }
};

// The QR button at the end of a name cell: a square, centred on the cell's height.
constexpr int QR_BUTTON = 22;
// QR_MARGIN is the free space between the button and the right end of the cell; QR_ICON is drawn
// centred in the button, (22 - 14) / 2 = 4 pixels in from each side.
constexpr int QR_ICON = 14;
constexpr int QR_MARGIN = 6;

// Painting, clicks, tooltips and qr_button_rect all take the button's place from here, so what is
// drawn and what reacts cannot drift apart. QRect::right() is the last pixel inside, hence the +
// 1. For a cell at 0,0 of 200 by 30, right is 199 and the centre row 14: the button starts at
// 172,4 and covers 172 to 193, leaving 6 pixels at the right and 4 above and below.
QRect qr_rect_in(const QRect& cell) {
  return QRect(cell.right() - QR_MARGIN - QR_BUTTON + 1, cell.center().y() - QR_BUTTON / 2 + 1, QR_BUTTON,
               QR_BUTTON);
}

// The name cell of a client: the usual cell with, at its end, a small button
// that shows the client's QR code. A delegate rather than a widget per row,
// so it survives every rebuild of the rows and costs nothing per client.
class NameCell : public QStyledItemDelegate {
 public:
  // on_click receives the row number at the moment of the click; turning it into a client name is
  // left to the callback, since rows are rebuilt with each refresh.
  NameCell(std::function<void(int)> on_click, QObject* parent)
      : QStyledItemDelegate(parent), on_click_(std::move(on_click)) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // A row without a name has no client to show a code for, so it gets the plain cell.
    // editorEvent and helpEvent make the same test, which keeps an undrawn button from reacting.
    if (index.data().toString().isEmpty()) return QStyledItemDelegate::paint(painter, option, index);
    // Background and selection across the whole cell, then the text kept
    // clear of the button (elided before it).
    QStyleOptionViewItem full(option);
    // Fills the copy with the index's own data, such as its background, before the panel is drawn
    // from it.
    initStyleOption(&full, index);
    QStyle* style = full.widget ? full.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &full, painter, full.widget);
    QStyleOptionViewItem text(option);
    // Works on a fresh copy of the option, since the base paint fills it in by itself. With the
    // button starting at 172 the text area ends at 168, so a long name is shortened before it
    // reaches the button.
    text.rect.setRight(qr_rect_in(option.rect).left() - 4);
    QStyledItemDelegate::paint(painter, text, index);

    const QRect button = qr_rect_in(option.rect);
    // Stronger while the pointer is on the cell (the view repaints a cell when the pointer enters or leaves it).
    const bool hover = option.state & QStyle::State_MouseOver;
    // The pen, brush and antialiasing set below would otherwise carry over to the next cells,
    // which share this painter.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    // On a selected row (already PRIMARY_SOFT) the button stands out in white.
    const bool selected = option.state & QStyle::State_Selected;
    painter->setBrush(QColor(hover ? "#d2eef3" : selected ? CARD : PRIMARY_SOFT));
    painter->drawRoundedRect(QRectF(button), 6, 6);
    const QPixmap icon = icons::pixmap("qr-code", hover ? PRIMARY_DARK : PRIMARY, QR_ICON);
    painter->drawPixmap(button.x() + (QR_BUTTON - QR_ICON) / 2, button.y() + (QR_BUTTON - QR_ICON) / 2, icon);
    painter->restore();
  }

  // The view passes mouse events to the delegate even with editing switched off, so the table's
  // NoEditTriggers does not disable the button. The event type is checked before the cast to
  // QMouseEvent, and returning true marks the release as handled.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (event->type() == QEvent::MouseButtonRelease && !index.data().toString().isEmpty()) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && qr_rect_in(option.rect).contains(mouse->position().toPoint())) {
        on_click_(index.row());
        return true;
      }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }

  // Over the button the QR action's tooltip shows; elsewhere in the cell the base class shows the
  // item's own, such as the note on a pinned client.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() == QEvent::ToolTip && !index.data().toString().isEmpty() &&
        qr_rect_in(option.rect).contains(event->pos())) {
      QToolTip::showText(event->globalPos(), tr_("main.qr_action"), view->viewport());
      return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }

 private:
  std::function<void(int)> on_click_;
};

}  // namespace

namespace {

// Why clients cannot reach this server from outside, as a catalogue key; empty
// when they can (or nothing says otherwise). A public address on this host or
// a relay lets them in; so does a client connected now. A port the router
// opened proves it only where the router's own address is the public one.
std::string unreachable_reason(const Json& st) {
  // The order of the tests matters: each early return is evidence that clients can get in, and
  // only a classification listed in BLOCKED goes further. An empty or unknown diagnosis therefore
  // never raises the alarm.
  if (truthy(st, "no_nat") || text_of(st, "mode") == "relay") return {};
  const std::string classification = text_of(st, "upnp_diagnose");
  const auto& blocked = ServerPanel::BLOCKED();
  if (std::find(blocked.begin(), blocked.end(), classification) == blocked.end()) return {};
  // Looks at connected_users of the status itself, not at the client list shown in the table. One
  // connected entry outweighs any diagnosis.
  const Json& users = member(st, "connected_users");
  if (users.is_array())
    for (const Json& user : users)
      if (truthy(user, "connected")) return {};
  const Json& upnp = member(st, "upnp");
  // With NO_UPNP as the diagnosis, a router that reports an opened port clears the reason. With
  // CGNAT the same report does not, and the result stays main.reason_cgnat.
  const bool router_has_public_address = classification != ostrel::CGNAT && classification != ostrel::WAN_DIFF;
  if (router_has_public_address && truthy(upnp, "router") && truthy(upnp, "opened")) return {};
  static const std::map<std::string, std::string> REASONS = {{ostrel::CGNAT, "main.reason_cgnat"},
                                                             {ostrel::NO_UPNP, "main.reason_no_upnp"},
                                                             {ostrel::WAN_DIFF, "main.reason_wan_diff"},
                                                             {ostrel::UPNP_NO_PORT, "main.reason_upnp_no_port"}};
  // REASONS has a key for each value now in BLOCKED, so the general reason only comes up if a
  // value is added there without a text of its own.
  auto it = REASONS.find(classification);
  return it == REASONS.end() ? "main.reason_blocked" : it->second;
}

}  // namespace

// The diagnoses that count as blocked, built on the first call and shared after that. A value
// added here makes unreachable_reason report it, which turns the hero, the port tile and possibly
// the plan banner to their warning looks.
const std::vector<std::string>& ServerPanel::BLOCKED() {
  static const std::vector<std::string> blocked{ostrel::CGNAT, ostrel::NO_UPNP, ostrel::WAN_DIFF,
                                                ostrel::UPNP_NO_PORT};
  return blocked;
}

// ---- tray menu ----

QMenu* make_tray_menu(QWidget* parent) {
  // The actions start without text and carry object names, by which retranslate_tray_menu finds
  // them; a renamed action would stay blank. Neither action is connected to anything here, so the
  // caller has to do that.
  auto* menu = new QMenu(parent);
  // A hairline in the border colour, like the rest of the look, not the platform's dark rule.
  menu->setStyleSheet(QString("QMenu::separator { height: 1px; background: %1; margin: 4px 10px; }").arg(BORDER));
  QAction* open = menu->addAction(QString());
  open->setObjectName("trayOpen");
  menu->addSeparator();
  QAction* quit = menu->addAction(QString());
  quit->setObjectName("trayQuit");
  retranslate_tray_menu(menu);
  return menu;
}

// Can be called at any time to change the language of a menu in use, and does nothing for a null
// menu. The separator is also among the actions, but has neither of the two names.
void retranslate_tray_menu(QMenu* menu) {
  if (!menu) return;
  for (QAction* action : menu->actions()) {
    if (action->objectName() == "trayOpen") action->setText(tr_("main.tray_open"));
    if (action->objectName() == "trayQuit") action->setText(tr_("main.tray_quit"));
  }
}

// ---- construction ----

ServerPanel::ServerPanel(const QString& email, const std::filesystem::path& data_dir, QWidget* parent)
    : QWidget(parent), data_dir_(data_dir), email_(email) {
  // This is the floor; adjust_minimum_height later raises the height when the banner or longer
  // texts need more room, and never goes below MIN_HEIGHT.
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  _build_ui(email);
}

// Creates the widgets from top to bottom, mostly without texts, and calls retranslate at the end.
// Each widget has a Qt parent that deletes it with the panel. The clicks of start, stop,
// make-server, reconnect, unlink and logout are not connected here.
void ServerPanel::_build_ui(const QString& email) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(28, 18, 28, 18);
  outer->setSpacing(14);

  // Header: word mark, platform, language, account, logout.
  auto* header = new QHBoxLayout();
  header->setSpacing(12);
  brand_ = new Brand(30, 22, this);
  header->addWidget(brand_);
  auto* platform = new QHBoxLayout();
  platform->setSpacing(6);
  platform->addWidget(icons::icon_label(os_icon(), PRIMARY_DARK, 16, this), 0, Qt::AlignVCenter);
  platform->addWidget(new Badge(QString::fromStdString(PLATFORM_NAME()), "pill", this), 0, Qt::AlignVCenter);
  header->addLayout(platform);
  header->addStretch(1);
  language_ = new LanguageButton(this);
  // The stored facts go along so that the state texts change language too, not just the fixed
  // labels. The height follows because new texts can wrap differently, and the signal comes last,
  // when the panel already speaks the new language.
  connect(language_, &LanguageButton::changed, this, [this] {
    retranslate(facts_);
    adjust_minimum_height();
    Q_EMIT language_changed();
  });
  header->addWidget(language_, 0, Qt::AlignVCenter);
  header->addWidget(icons::icon_label("person-circle", MUTED, 20, this), 0, Qt::AlignVCenter);
  email_label_ = new QLabel(this);
  email_label_->setObjectName("subtitle");
  // Set before the text: by default a QLabel guesses the format and would render an address that
  // looks like markup as rich text.
  email_label_->setTextFormat(Qt::PlainText);
  email_label_->setText(email);
  header->addWidget(email_label_, 0, Qt::AlignVCenter);
  logout_ = action_button("secondary", "box-arrow-right", TEXT, this);
  logout_spinner_ = new ButtonSpinner(logout_, 16, 2, QColor(PRIMARY));
  header->addWidget(logout_, 0, Qt::AlignVCenter);
  outer->addLayout(header);

  // Plan banner.
  banner_ = new PlanBanner([this] { Q_EMIT plans_requested(); }, this);
  outer->addWidget(banner_);

  // Hero card: state, capsules, actions, start at boot.
  auto* hero = new QFrame(this);
  hero->setObjectName("hero");
  add_shadow(hero);
  auto* hero_row = new QHBoxLayout(hero);
  hero_row->setContentsMargins(20, 14, 20, 14);
  hero_row->setSpacing(14);

  auto* text_column = new QVBoxLayout();
  text_column->setSpacing(2);
  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(10);
  hero_icon_ = new RoundIcon("shield-fill-check", "muted", 40, hero);
  hero_title_ = new QLabel(hero);
  hero_title_->setObjectName("heroTitle");
  title_row->addWidget(hero_icon_, 0, Qt::AlignVCenter);
  title_row->addWidget(hero_title_, 0, Qt::AlignVCenter);
  title_row->addStretch(1);
  text_column->addLayout(title_row);
  hero_sub_ = new QLabel(hero);
  hero_sub_->setObjectName("heroSub");
  hero_sub_->setWordWrap(true);
  hero_sub_->setTextFormat(Qt::PlainText);  // the install hint comes from outside
  text_column->addWidget(hero_sub_);
  text_column->addSpacing(6);
  auto* capsules = new QHBoxLayout();
  capsules->setSpacing(6);
  badge_wg_ = new IconPill("circle-fill", {}, "muted", 8, hero);
  badge_link_ = new IconPill("circle-fill", {}, "muted", 8, hero);
  pill_link_ = new IconPill("ethernet", {}, "muted", 10, hero);
  pill_link_->hide();
  for (IconPill* pill : {badge_wg_, badge_link_, pill_link_}) {
    pill->setFixedHeight(24);
    capsules->addWidget(pill);
  }
  capsules->addStretch(1);
  text_column->addLayout(capsules);
  hero_row->addLayout(text_column, 1);

  auto* actions = new QVBoxLayout();
  actions->setSpacing(6);
  auto* main_row = new QHBoxLayout();
  main_row->setSpacing(8);
  start_ = action_button(nullptr, "play-fill", "#ffffff", hero);
  stop_ = action_button("danger", "stop-fill", "#ffffff", hero);
  // Applies only while the button is both disabled and marked by _mark_working; a button that is
  // merely disabled keeps the usual disabled look.
  start_->setStyleSheet(QString("QPushButton[working=\"true\"]:disabled { background-color: %1; color: #ffffff; }")
                            .arg(PRIMARY));
  stop_->setStyleSheet(QString("QPushButton[working=\"true\"]:disabled { background-color: %1; color: #ffffff; }")
                           .arg(RED_BUTTON));
  start_spinner_ = new ButtonSpinner(start_);
  stop_spinner_ = new ButtonSpinner(stop_);
  main_row->addWidget(start_);
  main_row->addWidget(stop_);
  // In place of start and stop while no account uses this computer.
  make_server_ = action_button(nullptr, "laptop-fill", "#ffffff", hero);
  // Hidden until _present_state finds that the facts say not_server, and then it takes the place
  // of both start_ and stop_.
  make_server_->hide();
  main_row->addWidget(make_server_);
  actions->addLayout(main_row);
  auto* small_row = new QHBoxLayout();
  small_row->setSpacing(8);
  reconnect_ = action_button("secondarySmall", "arrow-repeat", MUTED, hero);
  unlink_ = action_button("secondarySmall", "plug-fill", MUTED, hero);
  small_row->addWidget(reconnect_);
  small_row->addWidget(unlink_);
  actions->addLayout(small_row);
  actions->addSpacing(2);
  auto* boot_row = new QHBoxLayout();
  boot_row->setSpacing(8);
  boot_row->addStretch(1);
  autostart_label_ = new QLabel(hero);
  autostart_label_->setObjectName("switchLabel");
  autostart_ = new Switch(40, 22, hero);
  connect(autostart_, &Switch::toggled, this, [this](bool checked) { Q_EMIT autostart_toggled(checked); });
  boot_row->addWidget(autostart_label_, 0, Qt::AlignVCenter);
  boot_row->addWidget(autostart_, 0, Qt::AlignVCenter);
  actions->addLayout(boot_row);
  hero_row->addLayout(actions);
  outer->addWidget(hero);

  // Indicator tiles.
  auto* tiles = new QHBoxLayout();
  tiles->setSpacing(12);
  // The values here stand until the first show_facts; the captions are set by retranslate through
  // label().
  tile_clients_ = new StatTile({}, "0", {}, "people-fill", this);
  tile_link_ = new StatTile({}, "-", {}, "cloud-fill", this);
  tile_port_ = new StatTile({}, {}, {}, "router-fill", this);
  tile_ip_ = new StatTile({}, "-", {}, "globe2", this);
  for (StatTile* tile : {tile_clients_, tile_link_, tile_port_, tile_ip_}) tiles->addWidget(tile, 1);
  outer->addLayout(tiles);

  // Clients card.
  auto* card = new QFrame(this);
  card->setObjectName("card");
  auto* card_column = new QVBoxLayout(card);
  card_column->setContentsMargins(18, 14, 18, 14);
  card_column->setSpacing(8);
  auto* head = new QHBoxLayout();
  head->setSpacing(8);
  head->addWidget(icons::icon_label("people-fill", PRIMARY, 18, card), 0, Qt::AlignVCenter);
  clients_title_ = new QLabel(card);
  clients_title_->setObjectName("cardTitle");
  head->addWidget(clients_title_, 0, Qt::AlignVCenter);
  count_ = new CountBadge(0, card);
  head->addWidget(count_, 0, Qt::AlignVCenter);
  head->addStretch(1);
  head->addWidget(icons::icon_label("info-circle-fill", MUTED, 14, card), 0, Qt::AlignVCenter);
  clients_hint_ = new QLabel(card);
  clients_hint_->setObjectName("subtitle");
  head->addWidget(clients_hint_, 0, Qt::AlignVCenter);
  card_column->addLayout(head);

  stack_ = new QStackedWidget(card);
  auto* empty = new QWidget(stack_);
  // The card's white shows through the stack and its empty message.
  empty->setObjectName("clientsEmpty");
  stack_->setStyleSheet("QStackedWidget, QWidget#clientsEmpty { background: transparent; }");
  auto* empty_column = new QVBoxLayout(empty);
  empty_column->setContentsMargins(0, 18, 0, 18);
  empty_column->setSpacing(3);
  empty_column->addStretch(1);
  empty_column->addWidget(new RoundIcon("people-fill", "muted", 32, empty), 0, Qt::AlignHCenter);
  empty_title_ = new QLabel(empty);
  empty_title_->setObjectName("cardTitle");
  empty_title_->setAlignment(Qt::AlignCenter);
  empty_column->addWidget(empty_title_);
  empty_sub_ = new QLabel(empty);
  empty_sub_->setObjectName("subtitle");
  empty_sub_->setAlignment(Qt::AlignCenter);
  empty_column->addWidget(empty_sub_);
  empty_column->addStretch(1);

  // The four columns are name, state, address and last seen. Their number and order must match the
  // header labels in retranslate and the items set in _refresh_clients.
  table_ = new QTableWidget(0, 4, stack_);
  for (int c = 0; c < 4; ++c) table_->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Stretch);
  table_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  table_->setIconSize(QSize(16, 16));
  // The viewport is a rectangle inside the rounded border: reaching the bottom
  // edge, it would cut the curve of the bottom corners.
  table_->setStyleSheet("QTableWidget { padding-bottom: 6px; }");
  clear_scroll_bar_container(table_);
  // The table does not take ownership of its delegates, so both painters get it as parent and live
  // as long as it does.
  spare_painter_ = new HuecoFinal(table_);
  // The spare row's painter is set per row, which wins over this one.
  name_painter_ = new NameCell([this](int row) { request_qr(row); }, table_);
  table_->setItemDelegateForColumn(0, name_painter_);
  table_->setMouseTracking(true);  // the QR button's hover tint
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position is in viewport coordinates, which is what rowAt expects. Below the rows rowAt
  // gives -1, client_menu returns null and no menu opens. popup() returns at once, so the menu
  // must outlive this handler and deletes itself when closed.
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QMenu* menu = client_menu(table_->rowAt(pos.y()), this);
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(table_->viewport()->mapToGlobal(pos));
  });
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { request_qr(row); });
  skeleton_ = new FilasFantasma(table_, stack_);

  // The order sets the page numbers used as plain integers in _refresh_clients and
  // set_leave_buttons: 0 is the empty message, 1 the table, 2 the placeholder rows. Adding a page
  // before these would show the wrong one.
  stack_->addWidget(empty);
  stack_->addWidget(table_);
  stack_->addWidget(skeleton_);
  stack_->setCurrentIndex(0);
  card_column->addWidget(stack_, 1);
  outer->addWidget(card, 1);

  // Activity log with its head.
  auto* log_head = new QHBoxLayout();
  log_button_ = new QToolButton(this);
  log_button_->setCheckable(true);
  // Checked before the signal is connected, so _toggle_log does not run during construction; the
  // icon set below must therefore be the one for an open log.
  log_button_->setChecked(true);
  log_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  log_button_->setIcon(icons::icon("journal-text", MUTED, 16));
  log_button_->setIconSize(QSize(16, 16));
  log_button_->setCursor(Qt::PointingHandCursor);
  connect(log_button_, &QToolButton::toggled, this, [this](bool shown) { _toggle_log(shown); });
  log_head->addWidget(log_button_);
  log_head->addStretch(1);
  outer->addLayout(log_head);
  log_ = new ActivityLog(this);
  log_->setFixedHeight(LOG_HEIGHT);
  clear_scroll_bar_container(log_);
  outer->addWidget(log_);

  // Must come after all widgets are created, since it touches nearly all of them, and before the
  // minimum height below, which measures the empty page with its texts in place.
  retranslate();
  // The empty message must fit whatever the language, and the stack never
  // drops below a few rows.
  stack_->setMinimumHeight(std::max(88, empty->minimumSizeHint().height()));
}

// ---- texts ----

void ServerPanel::retranslate(const std::optional<PanelFacts>& facts) {
  // Sets the fixed texts first, then those that depend on the state. Called without facts, as
  // during construction, it leaves the tiles' values and the client rows alone.
  setWindowTitle(tr_("main.window_title"));
  language_->rebuild();
  logout_->setText(tr_("main.logout"));
  start_->setText(tr_("main.start"));
  stop_->setText(tr_("main.stop"));
  make_server_->setText(tr_("main.make_server"));
  reconnect_->setText(tr_("main.reconnect"));
  unlink_->setText(tr_("main.unlink"));
  autostart_label_->setText(tr_("main.autostart"));
  autostart_label_->setToolTip(tr_("main.autostart_tip"));
  autostart_->setToolTip(tr_("main.autostart_tip"));
  tile_clients_->label()->setText(tr_("main.tile_clients"));
  tile_link_->label()->setText(tr_("main.tile_link"));
  tile_port_->label()->setText(tr_("main.tile_port"));
  tile_ip_->label()->setText(tr_("main.tile_ip"));
  clients_title_->setText(tr_("main.clients_title"));
  clients_hint_->setText(tr_("main.clients_hint"));
  empty_title_->setText(tr_("main.clients_empty_title"));
  empty_sub_->setText(tr_("main.clients_empty_sub").replace('\n', ' '));
  table_->setHorizontalHeaderLabels(
      {tr_("main.col_name"), tr_("main.col_state"), tr_("main.col_ip"), tr_("main.col_last")});
  log_button_->setText(tr_("main.log_title"));
  _apply_leave_tooltips();
  // show_facts ends up in _present_state, which puts the busy look back by itself. Without facts
  // that path is not taken, so the busy texts have to be set again directly.
  if (facts) {
    show_facts(*facts);
  } else if (busy_) {
    _apply_busy();
  }
}

// ---- status ----

void ServerPanel::show_facts(const PanelFacts& facts) {
  // Stored before anything is drawn, because _present_state reads facts_ and not the parameter; it
  // is also what later flag changes and a new language are drawn from.
  facts_ = facts;
  const Json& st = facts.status;
  const bool installed = facts.installed;
  // A server that is not installed never counts as running, whatever the facts say; _present_state
  // applies the same rule.
  const bool running = installed && facts.running;
  const std::string public_ip = text_of(st, "public_ip");
  const QString ip = QString::fromStdString(public_ip.empty() ? "-" : public_ip);
  const bool via_relay = text_of(st, "mode") == "relay";
  const std::string relay_endpoint = text_of(st, "relay_endpoint");
  const bool agent_running = truthy(st, "running");
  // Linked needs the agent running and both of its channels up. With status_connected true but
  // commands_connected false, linked is false: the capsule turns to warn and the tile says
  // connecting.
  const bool linked = agent_running && truthy(st, "status_connected") && truthy(st, "commands_connected");
  const bool no_nat = truthy(st, "no_nat");
  const std::string classification = text_of(st, "upnp_diagnose");

  // Capsules.
  badge_wg_->set(tr_("main.badge_wg"), installed ? "ok" : "bad");
  badge_link_->set(tr_(linked || agent_running ? "main.badge_link" : "main.badge_nolink"),
                   linked ? "ok" : (agent_running ? "warn" : "muted"));

  // Hero and the start and stop buttons (busy presentation over them).
  _present_state();
  _refresh_link_pill(st.is_object() && st.contains("link") ? st["link"] : Json::object());

  // Link tile.
  if (!agent_running) {
    tile_link_->set(tr_("main.link_stopped"), tr_("main.link_stopped_detail"), "warn", "cloud-slash-fill");
  } else if (linked) {
    tile_link_->set(tr_("main.link_connected"), tr_("main.link_connected_detail"), "ok", "cloud-check-fill");
  } else {
    tile_link_->set(tr_("main.link_connecting"), tr_("main.link_connecting_detail"), "warn", "cloud-fill");
  }

  _refresh_plan_banner(st);

  // Port tile.
  const QString port_value = tr_("main.pill_port", {{"port", std::to_string(facts.port)}});
  const Json& upnp = member(st, "upnp");
  const std::string upnp_error = text_of(st, "upnp_error");
  // The first matching branch wins, from what settles the matter to what is least certain: not
  // serving, then a public address, then the relay, then a known blockage, and only after these
  // the router's answer. Moving the router's branches up would report a closed port to someone
  // whose clients come in through the relay.
  if (facts.not_server) {
    // Nothing is served here: there is no port to check or to open.
    tile_port_->set(port_value, tr_("main.port_not_serving"), "muted");
  } else if (no_nat) {
    tile_port_->set(port_value, tr_("main.port_no_nat"), "ok", "ethernet");
  } else if (via_relay) {
    // Takes what follows the last colon, so "host:40000" gives 40000 and the colons inside a
    // bracketed IPv6 host do no harm. An endpoint that is empty or has no colon leaves the local
    // port.
    std::string relay_port = std::to_string(facts.port);
    if (auto colon = relay_endpoint.rfind(':'); colon != std::string::npos) relay_port = relay_endpoint.substr(colon + 1);
    const QString value = tr_("main.pill_port", {{"port", relay_port}});
    // While the server is stopped the port only counts as reserved, even if the status says the
    // relay is online.
    if (!running) {
      tile_port_->set(value, tr_("main.relay_reserved"), "muted", "broadcast-pin");
    } else if (truthy(st, "relay_online")) {
      tile_port_->set(value, tr_("main.relay_open"), "ok", "broadcast-pin");
    } else {
      tile_port_->set(value, tr_("main.relay_connecting"), "warn", "broadcast-pin");
    }
  } else if (!unreachable_reason(st).empty()) {
    tile_port_->set(port_value, tr_("main.port_unreachable"), "bad");
  } else if (!upnp_error.empty()) {
    // The whole error: the tile shortens it once to its width, and its
    // tooltip holds it in full.
    tile_port_->set(port_value, tr_("main.port_error", {{"error", upnp_error}}), "bad");
  } else if (upnp.is_null()) {
    // Null means that no router result has been reported yet, which differs from a result that
    // found no router, handled next.
    tile_port_->set(port_value, tr_("main.port_checking"), "primary");
  } else if (!truthy(upnp, "router")) {
    // No router answered. An available relay is offered first, then the plan is named as the
    // obstacle, and only if neither applies is the missing UPnP shown as the whole reason.
    if (truthy(st, "relay_available")) {
      tile_port_->set(port_value, tr_("main.port_no_upnp_relay"), "warn", "broadcast-pin");
    } else if (truthy(st, "plan_no_relay")) {
      tile_port_->set(port_value, tr_("main.port_needs_relay"), "bad");
    } else {
      tile_port_->set(port_value, tr_("main.port_no_upnp"), "bad");
    }
  } else if (truthy(upnp, "opened")) {
    // The protocol's name is the same in every language.
    const std::string protocol = text_of(upnp, "protocol");
    tile_port_->set(port_value, tr_("main.port_open") + QString::fromStdString(protocol.empty() ? "" : " (" + protocol + ")"),
                    "ok");
  } else if (truthy(upnp, "closed")) {
    // The router answered but has no port open: the closed flag shows as disabled, and a result
    // with neither flag shows as closed.
    tile_port_->set(port_value, tr_("main.port_disabled"), "warn");
  } else {
    tile_port_->set(port_value, tr_("main.port_closed"), "warn");
  }

  // IP tile.
  if (no_nat) {
    // Follows the same precedence as the port tile for a public address and the relay, so the two
    // tiles do not contradict each other.
    tile_ip_->set(ip, tr_("main.ip_direct"), "ok", "globe2");
  } else if (via_relay) {
    std::string name = text_of(st, "relay_name");
    tile_ip_->set(ip, tr_("main.ip_relay", {{"name", name.empty() ? "Veltra" : name}}), "ok", "globe2");
  } else if (classification == ostrel::CGNAT) {
    tile_ip_->set(ip, tr_("main.ip_cgnat"), "warn", "globe2");
  } else {
    std::string local = text_of(st, "local_ip");
    // Without a known public address the value is "-" and the tone stays neutral rather than ok.
    tile_ip_->set(ip, tr_("main.ip_local", {{"ip", local.empty() ? "-" : local}}), public_ip.empty() ? "" : "ok",
                  "globe2");
  }

  _refresh_clients(facts.clients);
}

// Chooses one look for the hero and sets the main buttons to match. Until the first facts arrive
// there is no state to draw, so only the busy look can apply. That look comes last on purpose: it
// overwrites the texts and locks the buttons that the facts may just have enabled.
void ServerPanel::_present_state() {
  if (facts_) {
    const PanelFacts& facts = *facts_;
    const bool installed = facts.installed;
    const bool running = installed && facts.running;
    const Json& st = facts.status;
    const bool linked =
        truthy(st, "running") && truthy(st, "status_connected") && truthy(st, "commands_connected");
    QString icon, tone, title, sub;
    const std::string unreachable = unreachable_reason(st);
    // A missing installation beats everything, since nothing else can work without it. A
    // configuring step beats the remaining states, but only while there is step text; with an
    // empty step the hero keeps showing what the facts say.
    if (!installed) {
      icon = "shield-fill-x", tone = "bad", title = tr_("main.state_missing"), sub = facts.install_hint;
    } else if (configuring_ && !step_.isEmpty()) {
      icon = "hourglass-split", tone = "warn", title = tr_("main.state_linking"), sub = step_;
    } else if (facts.not_server) {
      icon = "shield-lock-fill", tone = "muted", title = tr_("main.state_not_server");
      sub = tr_("main.state_not_server_sub", {{"email", email_.toStdString()}});
    } else if (running && linked && !unreachable.empty()) {
      icon = "shield-fill-exclamation", tone = "warn", title = tr_("main.state_running");
      sub = tr_("main.state_unreachable_sub", {{"reason", t(unreachable)}});
    } else if (running && linked) {
      icon = "shield-fill-check", tone = "ok", title = tr_("main.state_running");
      if (text_of(st, "mode") == "relay") sub = tr_("main.state_running_relay");
    } else if (running) {
      icon = "hourglass-split", tone = "warn", title = tr_("main.state_waiting"), sub = tr_("main.state_waiting_sub");
    } else if (facts.config_exists) {
      icon = "shield-fill-exclamation", tone = "warn", title = tr_("main.state_stopped");
      sub = tr_("main.state_stopped_sub");
    } else {
      icon = "shield-lock-fill", tone = "muted", title = tr_("main.state_unconfigured");
      sub = tr_("main.state_unconfigured_sub");
    }
    hero_icon_->set(icon, tone);
    _set_hero_texts(title, sub);
    // Serving nobody, the one action is to make this computer the server.
    const bool offer_server = facts.not_server && !configuring_;
    start_->setVisible(!offer_server);
    stop_->setVisible(!offer_server);
    make_server_->setVisible(offer_server);
    // config_exists is not required, so a server that is installed but not yet configured can also
    // be started from here.
    start_->setEnabled(installed && !running && !facts.not_server);
    stop_->setEnabled(running);
  }
  if (busy_) _apply_busy();
}

// An empty second line is hidden so that it takes no space in the card.
void ServerPanel::_set_hero_texts(const QString& title, const QString& sub) {
  hero_title_->setText(title);
  hero_sub_->setText(sub);
  hero_sub_->setVisible(!sub.isEmpty());
}

// ---- busy and configuring ----

void ServerPanel::set_busy(bool busy, bool stopping) {
  start_spinner_->stop();
  stop_spinner_->stop();
  busy_ = busy;
  stopping_ = busy && stopping;
  if (!busy) {
    _mark_working(start_, false);
    _mark_working(stop_, false);
  }
  // Leaving the busy state gives the hero and the buttons back to the last facts.
  _present_state();
}

// Runs on every refresh while busy, so it must be repeatable: it stops the spinner of the other
// button, asks the right one to start and sets the same texts and locks again.
void ServerPanel::_apply_busy() {
  // The spinner already turning keeps turning: a refresh must not restart it.
  (stopping_ ? start_spinner_ : stop_spinner_)->stop();
  (stopping_ ? stop_spinner_ : start_spinner_)->start();
  if (stopping_) {
    _set_hero_texts(tr_("main.state_stopping"), {});
  } else {
    _set_hero_texts(tr_("main.state_connecting"), tr_("main.state_connecting_sub"));
  }
  start_->setEnabled(false);
  stop_->setEnabled(false);
  _mark_working(stopping_ ? stop_ : start_, true);
  _mark_working(stopping_ ? start_ : stop_, false);
}

void ServerPanel::_mark_working(QPushButton* button, bool working) {
  // A disabled button is pale grey, on which the white spinner would vanish:
  // the one whose job runs keeps its colour while it is locked.
  if (button->property("working").toBool() == working) return;
  // The style sheet selects on this property, but Qt does not apply rules again when a property
  // changes, so the button is repolished. A button never marked reads as false, so a first call
  // with false does nothing.
  button->setProperty("working", working);
  repolish(button);
}

// Inactive means that a configuring job is running. The flag is set before the tooltips and the
// hero are refreshed because both read it, and the step is cleared at the end of the job so that
// the next one does not begin with an old text. If the client table is showing it stays; otherwise
// the page changes between the empty message and the placeholder rows.
void ServerPanel::set_leave_buttons(bool active) {
  for (QPushButton* button : {reconnect_, unlink_, logout_}) {
    button->setEnabled(active);
    button->setCursor(active ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
  }
  configuring_ = !active;
  if (active) step_.clear();
  _apply_leave_tooltips();
  if (stack_->currentIndex() != 1) stack_->setCurrentIndex(active ? 0 : 2);
  _present_state();
}

// The text only reaches the hero while configuring_ is set and the server is installed, so a step
// given before set_leave_buttons(false) waits until then.
void ServerPanel::set_step(const QString& step) {
  step_ = step;
  _present_state();
}

void ServerPanel::_apply_leave_tooltips() {
  // Locked, each says why; unlocked, unlink keeps its own explanation.
  const QString locked = configuring_ ? tr_("main.busy_configuring") : QString();
  reconnect_->setToolTip(locked);
  logout_->setToolTip(locked);
  unlink_->setToolTip(configuring_ ? locked : tr_("main.unlink_tip"));
}

void ServerPanel::set_autostart(bool checked, bool enabled) {
  // Setting the switch from code must not look like a click, or the toggled signal would go out as
  // autostart_toggled. The earlier blocking state is put back rather than simply cleared.
  const bool blocked = autostart_->blockSignals(true);
  autostart_->setChecked(checked);
  autostart_->blockSignals(blocked);
  autostart_->setEnabled(enabled);
}

// ---- network link capsule ----

void ServerPanel::_refresh_link_pill(const Json& link) {
  // The readable label is preferred and the interface name is the fallback. With neither, the
  // capsule is hidden, which is also what an empty map leads to.
  std::string name = text_of(link, "label");
  if (name.empty()) name = text_of(link, "interface");
  if (name.empty()) {
    pill_link_->hide();
    return;
  }
  const Json& speed = member(link, "speed_mbps");
  const QString text = speed.is_null() ? QString::fromStdString(name)
                                       : tr_("main.pill_link_speed", {{"iface", name}, {"speed", speed_text(speed)}});
  const bool wifi = text_of(link, "kind") == "wifi";
  pill_link_->set_icon(wifi ? "wifi" : "ethernet");
  pill_link_->set(text, wifi ? "warn" : "ok");
  pill_link_->setToolTip(tr_(wifi ? "main.link_tip_wifi" : "main.link_tip_wired"));
  pill_link_->show();
  // Status refreshes come again and again, so the advice goes to the log once in the life of the
  // panel, even if the link changes to cable and back.
  if (wifi && !wifi_noticed_) {
    wifi_noticed_ = true;
    log(tr_("main.log_wifi_advice", {{"iface", name}}));
  }
}

// ---- plan banner ----

void ServerPanel::_refresh_plan_banner(const Json& status) {
  // An explicit false means that the plan is not known yet, so the banner on screen, perhaps a
  // restored one, stays instead of flickering away. A status without the key is treated as known.
  if (status.is_object() && status.contains("plan_known") && !json_truthy(status["plan_known"])) return;
  if (!truthy(status, "plan_no_relay")) {
    _poner_banner("none");
    return;
  }
  // The alert names what the plan lacks for this very connection: the relay,
  // and why the connection needs it.
  const std::string reason = unreachable_reason(status);
  // Kept in a member because _poner_banner receives only the mode. With plan_no_relay set, a CGNAT
  // diagnosis and nobody connected, the mode is alert; as soon as one client connects the reason
  // is empty and it falls back to info.
  alert_reason_ = reason.empty() ? QString() : tr_(reason);
  _poner_banner(reason.empty() ? "info" : "alert");
}

void ServerPanel::_poner_banner(const QString& mode) {
  if (mode == "alert") {
    // After a restart the mode is restored from disk but the reason is not, so the alert uses the
    // general reason until a status supplies the exact one.
    const QString reason = alert_reason_.isEmpty() ? tr_("main.reason_blocked") : alert_reason_;
    banner_->show_alert(tr_("main.plan_blocked", {{"reason", reason.toStdString()}}), tr_("main.plan_see_plans"));
  } else if (mode == "info") {
    banner_->show_info(tr_("main.plan_free_note"));
  } else {
    banner_->hide_banner();
  }
  _recordar_banner(mode);
  // Comes after the banner has been shown or hidden, since its height is part of the layout's
  // minimum.
  adjust_minimum_height();
}

void ServerPanel::_recordar_banner(const QString& mode) {
  // Banners are set on each status refresh; without this test the file would be rewritten every
  // time.
  if (mode == banner_mode_) return;
  banner_mode_ = mode;
  // The account goes in with the mode, so that restore_banner can ignore a note left by another
  // account on the same computer.
  Json memory = Json::object();
  memory["email"] = email_.toStdString();
  memory["banner"] = mode.toStdString();
  try {
    ensure_private_dir(data_dir_);
    write_file_atomic(data_dir_ / BANNER_FILE, memory.dump());
  } catch (const std::exception& e) {
    // The file is only a convenience for the next start, so a failed write is logged at debug
    // level and the panel carries on.
    log_debug(lc_panel(), "no se pudo recordar el aviso del plan: %s", e.what());
  }
}

// Shows the banner of the last session without waiting for the first status. A missing file,
// broken JSON, another account's email or a mode other than info and alert leaves the banner as it
// is.
void ServerPanel::restore_banner() {
  std::optional<std::string> content = read_file(data_dir_ / BANNER_FILE);
  if (!content) return;
  // The false argument makes the parser return a discarded value instead of throwing, which the
  // next check catches.
  Json memory = Json::parse(*content, nullptr, false);
  if (memory.is_discarded() || !memory.is_object()) return;
  if (text_of(memory, "email") != email_.toStdString()) return;
  const QString mode = QString::fromStdString(text_of(memory, "banner"));
  if (mode != "info" && mode != "alert") return;
  banner_mode_ = mode;  // remembered already: nothing to write
  _poner_banner(mode);
}

// ---- client list ----

void ServerPanel::_refresh_clients(const Json& clients) {
  // Pointers into clients, valid for this call only. Entries that are not maps are dropped here,
  // so they neither count in the totals nor leave holes in the rows.
  std::vector<const Json*> rows;
  if (clients.is_array()) {
    for (const Json& client : clients)
      if (client.is_object()) rows.push_back(&client);
  }
  const int total = static_cast<int>(rows.size());
  const int online = static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                                    [](const Json* c) { return truthy(*c, "connected"); }));
  tile_clients_->set(QString::number(online),
                     QString::fromStdString(t_count("main.tile_clients_detail", total, {{"total", std::to_string(total)}})),
                     online > 0 ? "ok" : "");
  count_->set(total);
  // An empty list shows the placeholder rows while configuring, since clients may still be coming,
  // and the empty message otherwise.
  stack_->setCurrentIndex(total > 0 ? 1 : (configuring_ ? 2 : 0));

  // One row more than there are clients: three clients fill rows 0 to 2 and row 3 is the spare. An
  // empty list has no spare row either.
  table_->setRowCount(total > 0 ? total + 1 : 0);
  auto cell = [](const QString& icon, const char* color, const QString& text) {
    auto* item = new QTableWidgetItem(icons::icon(icon, color, 16), text);
    return item;
  };
  for (int r = 0; r < total; ++r) {
    const Json& c = *rows[r];
    // A pinned client (its code was shown) keeps its keys: a lock says so.
    const bool pinned = truthy(c, "pinned");
    // This item's text is also the client's identity for the rest of the panel: client_name reads
    // it back for the menu, the QR button and the double click, so it must hold the bare name.
    QTableWidgetItem* name = cell(pinned ? "lock-fill" : "laptop-fill", PRIMARY, QString::fromStdString(text_of(c, "name")));
    if (pinned) name->setToolTip(tr_("main.client_pinned_tip"));
    table_->setItem(r, 0, name);
    QTableWidgetItem* state;
    if (truthy(c, "connected")) {
      state = cell("check-circle-fill", GREEN, tr_("main.client_connected"));
      state->setForeground(QColor(Qt::darkGreen));
    } else {
      state = cell("circle-fill", "#c9d1da", tr_("main.client_disconnected"));
      state->setForeground(QColor(Qt::gray));
    }
    table_->setItem(r, 1, state);
    // A dual-stack client shows both of its addresses.
    std::string address = text_of(c, "virtual_ip");
    if (std::string v6 = text_of(c, "virtual_ip6"); !v6.empty()) address += " \u00b7 " + v6;
    QTableWidgetItem* where = cell("diagram-3-fill", MUTED, QString::fromStdString(address));
    where->setToolTip(QString::fromStdString(address));
    table_->setItem(r, 2, where);
    std::string last = text_of(c, "last_seen");
    // The several ways of saying "not seen yet" become one translated word; other values are shown
    // as they come.
    if (last.empty() || last == "never" || last == "-") last = t("common.never");
    table_->setItem(r, 3, cell("clock-history", MUTED, QString::fromStdString(last)));
  }
  // Runs after the client rows are filled, since it also frees the old spare row, which may now
  // belong to a client. Going from three clients to five, row 3 loses the blank painter and row 5
  // gets it.
  _poner_hueco(total);
}

void ServerPanel::_poner_hueco(int row) {
  // Row painters stick to the index: once the list shrinks, a real client
  // would be painted blank at the former spare index.
  if (spare_row_ >= 0 && spare_row_ != row) table_->setItemDelegateForRow(spare_row_, nullptr);
  spare_row_ = -1;
  // With no clients the table has no rows, so only the former spare row's painter had to be
  // cleared.
  if (row == 0) return;
  for (int c = 0; c < table_->columnCount(); ++c) {
    auto* item = new QTableWidgetItem();
    // Without flags the row can be neither selected nor activated, so a click there does not
    // highlight a blank line.
    item->setFlags(Qt::NoItemFlags);
    table_->setItem(row, c, item);
  }
  table_->setItemDelegateForRow(row, spare_painter_);
  spare_row_ = row;
}

// Empty for -1, for rows past the end, for the spare row and for a client without a name. The
// callers take an empty name as "no client here" and do nothing.
QString ServerPanel::client_name(int row) const {
  if (row < 0 || row >= table_->rowCount() || row == spare_row_) return {};
  QTableWidgetItem* item = table_->item(row, 0);
  return item ? item->text() : QString();
}

QRect ServerPanel::qr_button_rect(int row) const {
  if (client_name(row).isEmpty()) return {};
  // In the coordinates of the table's viewport, like the rectangles the delegate is given, so it
  // moves with scrolling.
  return qr_rect_in(table_->visualRect(table_->model()->index(row, 0)));
}

QMenu* ServerPanel::client_menu(int row, QWidget* parent) {
  const QString name = client_name(row);
  if (name.isEmpty()) return nullptr;
  auto* menu = new QMenu(parent);
  QAction* qr = menu->addAction(icons::icon("qr-code", PRIMARY, 16), tr_("main.qr_action"));
  qr->setObjectName("clientQr");
  // The name is copied into the handler, not the row: a refresh while the menu is open can reorder
  // the list, and the row could then mean another client.
  connect(qr, &QAction::triggered, this, [this, name] { Q_EMIT qr_requested(name); });
  return menu;
}

// Both the button in the name cell and a double click anywhere in the row end up here.
void ServerPanel::request_qr(int row) {
  const QString name = client_name(row);
  if (!name.isEmpty()) Q_EMIT qr_requested(name);
}

// ---- log ----

void ServerPanel::log(const QString& message) {
  // Both values go into one arg() call, which replaces them in a single pass, so a %1 or %2 inside
  // the message is left as written.
  log_->append_line(QString("[%1] %2").arg(QTime::currentTime().toString("HH:mm:ss"), message));
}

void ServerPanel::_toggle_log(bool shown) {
  log_->setVisible(shown);
  log_button_->setIcon(icons::icon(shown ? "journal-text" : "chevron-right", MUTED, 16));
}

// ---- size ----

void ServerPanel::adjust_minimum_height() {
  // Activating the layout makes it take in the latest changes first; otherwise minimumSize() could
  // still give the height from before the banner or the texts changed.
  layout()->activate();
  setMinimumHeight(std::max(MIN_HEIGHT, layout()->minimumSize().height()));
  // The panel is its window's whole content: the window follows.
  QWidget* top = window();
  // Does nothing more when the panel is itself the window, or when its window has no layout to
  // ask.
  if (top != this && top->layout()) {
    top->layout()->activate();
    top->setMinimumHeight(std::max(MIN_HEIGHT, top->layout()->minimumSize().height()));
  }
}

}  // namespace veltra::ui
