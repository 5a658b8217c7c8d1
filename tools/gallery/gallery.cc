// Widget gallery: every shared widget of the desktop look in each of its
// states, on the application's stylesheet and fonts, so that the look can be
// judged by eye and captured as screenshots.
//
//   veltra-gallery [--scene NAME] [--screenshot FILE.png]
//
// Scenes: "widgets" (default; the whole gallery) and "entry" (the dotted
// background of the sign-in windows with a hero card). With --screenshot the
// scene is rendered into FILE.png once it has settled, and the program ends.

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "i18n.h"
#include "ui/icons.h"
#include "ui/style.h"
#include "ui/widgets.h"

using namespace veltra::ui;

namespace {

// Shows the shared widgets filled with canned data in one window, and can grab that window into an
// image. main() parses the options, loads fonts, style sheet and language, and then builds one of
// two scenes. The gallery scene lays out cards in a grid; a function for each card fills a body
// layout and hands it to section(), which frames it. The small factories return objects without a
// parent, and these get one when their layout ends up inside a widget. Fonts and style sheet must
// be in place before a scene is built, because the typography card queries the resulting fonts
// while it is being made.
const QStringList ICONS = {
    "apple", "arrow-repeat", "box-arrow-right", "broadcast-pin", "check-circle-fill", "chevron-right",
    "circle-fill", "clock-history", "cloud-check-fill", "cloud-fill", "cloud-slash-fill", "diagram-3-fill",
    "envelope-fill", "ethernet", "exclamation-triangle-fill", "eye-fill", "eye-slash-fill", "globe2",
    "hourglass-split", "info-circle-fill", "journal-text", "laptop-fill", "lock-fill", "people-fill",
    "person-circle", "play-fill", "plug-fill", "router-fill", "shield-fill-check", "shield-fill-exclamation",
    "shield-fill-x", "shield-lock-fill", "stop-fill", "ubuntu", "wifi", "windows",
};

// The object name is what a Qt style sheet selects on, so it decides the look of the label. With
// an empty name the label keeps the general QLabel style.
QLabel* label(const QString& text, const QString& object_name = {}) {
  auto* l = new QLabel(text);
  if (!object_name.isEmpty()) l->setObjectName(object_name);
  return l;
}

// A white card with a title, holding `body`.
QFrame* section(const QString& title, QLayout* body) {
  // `body` must not belong to another layout or widget yet: addLayout() takes it over and moves
  // its widgets under the card. The trailing stretch soaks up spare height, so that a card sharing
  // a grid row with a taller one keeps its content at the top.
  auto* card = new QFrame;
  card->setObjectName("card");
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(18, 14, 18, 16);
  column->setSpacing(10);
  column->addWidget(label(title, "cardTitle"));
  column->addLayout(body);
  column->addStretch(1);
  return card;
}

// Widgets are added with stretch 0 and centred vertically, so they keep their own height even
// beside taller neighbours. The closing stretch takes the spare width and packs them to the left.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets, int spacing = 8, bool stretch = true) {
  auto* r = new QHBoxLayout;
  r->setSpacing(spacing);
  for (QWidget* w : widgets) r->addWidget(w, 0, Qt::AlignVCenter);
  if (stretch) r->addStretch(1);
  return r;
}

// `colour` matters only when an icon is named. It is fixed into the icon here and does not follow
// the enabled state, which is why callers pass a grey together with `enabled` = false.
QPushButton* button(const QString& text, const QString& object_name, const QString& icon = {},
                    const QString& colour = "#ffffff", bool enabled = true) {
  auto* b = new QPushButton(text);
  if (!object_name.isEmpty()) b->setObjectName(object_name);
  if (!icon.isEmpty()) {
    b->setIcon(icons::icon(icon, colour, 16));
    b->setIconSize(QSize(16, 16));
  }
  b->setCursor(Qt::PointingHandCursor);
  b->setEnabled(enabled);
  return b;
}

// Finds the family that a style sheet rule really yields for an object name. A style sheet
// normally reaches a widget when it is first shown; ensurePolished() applies it at once to this
// probe, which is never shown. QFontInfo then reports the font that was matched, while QFont alone
// would just repeat the requested family. The probe has no parent, so only the application's style
// sheet counts, and that must already be set.
QString family_in_use(const QString& object_name) {
  QLabel probe;
  probe.setObjectName(object_name);
  probe.ensurePolished();
  return QFontInfo(probe.font()).family();
}

QFrame* typography_section() {
  auto* body = new QVBoxLayout;
  body->setSpacing(6);
  body->addWidget(label("Heading: Poppins 19/600", "heroTitle"));
  body->addWidget(label("Card title: Poppins 15/600", "cardTitle"));
  body->addWidget(label("Body text in Open Sans, 13 px. The quick brown fox jumps over the lazy dog.", "value"));
  body->addWidget(label("Secondary text, muted, for hints and explanations.", "subtitle"));
  body->addWidget(label("FIELD LABEL", "fieldLabel"));
  body->addLayout(row({label("Running", "statusOk"), label("Waiting", "statusWarn"), label("Stopped", "statusBad"),
                       label("Could not sign in.", "error"), label("Forgot your password?", "link")},
                      14));
  auto* swatches = new QHBoxLayout;
  swatches->setSpacing(6);
  // Each token is a colour string that serves twice: as the tooltip and, put in place of %1, as
  // the background of the chip.
  for (const char* token : {PRIMARY, PRIMARY_LIGHT, PRIMARY_DARK, PRIMARY_SOFT, TEXT, MUTED, BG, BORDER, RED,
                            RED_SOFT, GREEN, GREEN_SOFT, AMBER, AMBER_SOFT}) {
    auto* chip = new QLabel;
    chip->setFixedSize(26, 26);
    chip->setToolTip(token);
    chip->setStyleSheet(QString("background-color: %1; border: 1px solid #e5e9ef; border-radius: 7px;").arg(token));
    swatches->addWidget(chip);
  }
  swatches->addStretch(1);
  body->addLayout(swatches);
  // Proof that the shipped fonts are the ones drawing, not a fallback.
  auto* fonts = label(QString("Fonts in use: headings \"%1\", body \"%2\"")
                          .arg(family_in_use("heroTitle"), family_in_use("value")),
                      "heroSub");
  fonts->setObjectName("heroSub");
  body->addWidget(fonts);
  return section("Type and colour", body);
}

QFrame* buttons_section() {
  auto* body = new QVBoxLayout;
  body->setSpacing(10);
  // An empty object name leaves this as the plain QPushButton style; "danger" and "secondary"
  // select the variants.
  auto* start = button("Start", {}, "play-fill");
  auto* stop = button("Stop", "danger", "stop-fill");
  body->addLayout(row({start, stop, button("Resend e-mail", "secondary"), button("Start", {}, "play-fill", "#9aa4b2", false),
                       button("Stop", "danger", "stop-fill", "#9aa4b2", false)}));
  auto* busy = button("Signing in", {}, "shield-fill-check");
  // Nothing here stops the two spinners, so a screenshot catches them at whatever frame they have
  // reached. The second one gets its own size and colour because it sits on a secondary button.
  auto* spinner = new ButtonSpinner(busy);
  spinner->start();
  auto* logout = button("Log out", "secondary", "box-arrow-right", TEXT);
  auto* logout_spinner = new ButtonSpinner(logout, 16, 2, QColor(PRIMARY));
  logout_spinner->start();
  auto* language = new LanguageButton;
  auto* log_toggle = new QToolButton;
  log_toggle->setText("Activity");
  log_toggle->setIcon(icons::icon("journal-text", MUTED, 16));
  log_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  body->addLayout(row({busy, logout, button("Reconnect", "secondarySmall", "arrow-repeat", MUTED),
                       button("Unlink", "secondarySmall", "plug-fill", MUTED),
                       button("Unlink", "secondarySmall", "plug-fill", "#9aa4b2", false), language, log_toggle}));

  auto* switches = new QHBoxLayout;
  switches->setSpacing(14);
  switches->addWidget(label("Start with the system", "switchLabel"), 0, Qt::AlignVCenter);
  // Covers the four combinations of checked and enabled. Only the first element spells out
  // std::pair: it fixes the element type, and the bare braces after it convert to that type.
  for (auto [checked, enabled] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
    auto* sw = new Switch;
    // Signals are held back while the initial state is set, so that nothing connected to them
    // reacts as if a user had flipped the switch. They must be let through again afterwards, or
    // the switch would stay silent when clicked.
    sw->blockSignals(true);
    sw->setChecked(checked);
    sw->blockSignals(false);
    sw->setEnabled(enabled);
    switches->addWidget(sw, 0, Qt::AlignVCenter);
  }
  switches->addStretch(1);
  body->addLayout(switches);
  return section("Buttons, spinners and switches", body);
}

QFrame* badges_section() {
  auto* body = new QVBoxLayout;
  body->setSpacing(10);
  body->addLayout(row({new Badge("Linux", "pill"), new Badge("Running", "ok"), new Badge("Waiting", "warn"),
                       new Badge("Stopped", "bad"), new Badge("Not linked", "muted")},
                      6));
  auto* wg_ok = new IconPill("circle-fill", "WireGuard", "ok", 8);
  auto* link_warn = new IconPill("circle-fill", "Connecting", "warn", 8);
  auto* link_bad = new IconPill("circle-fill", "WireGuard", "bad", 8);
  auto* link_muted = new IconPill("circle-fill", "Not linked", "muted", 8);
  auto* eth = new IconPill("ethernet", "eth0 · 1000 Mbit/s", "ok", 10);
  auto* wifi = new IconPill("wifi", "wlan0 · 144 Mbit/s", "warn", 10);
  // One fixed height keeps the capsules level in their row, although some are built with 8 and
  // others with 10.
  for (IconPill* pill : {wg_ok, link_warn, link_bad, link_muted, eth, wifi}) pill->setFixedHeight(24);
  body->addLayout(row({wg_ok, link_warn, link_bad, link_muted, eth, wifi}, 6));
  // The values cover zero and then one, two and three digits, to show how the badge copes with
  // wider numbers.
  body->addLayout(row({label("Clients", "cardTitle"), new CountBadge(0), new CountBadge(7), new CountBadge(42),
                       new CountBadge(120)},
                      8));
  return section("Badges, capsules and counts", body);
}

QFrame* fields_section() {
  auto* body = new QVBoxLayout;
  body->setSpacing(4);
  body->addWidget(label("E-mail", "fieldLabel"));
  auto* email = new QLineEdit;
  email->setPlaceholderText("you@example.com");
  email->setClearButtonEnabled(true);
  email->addAction(icons::icon("envelope-fill", MUTED, 16), QLineEdit::LeadingPosition);
  body->addWidget(email);
  body->addSpacing(6);
  body->addWidget(label("Password", "fieldLabel"));
  auto* password = new QLineEdit("correct horse");
  // The sample text is there to give the mask some length; in this mode the field draws mask
  // characters in its place.
  password->setEchoMode(QLineEdit::Password);
  password->addAction(icons::icon("lock-fill", MUTED, 16), QLineEdit::LeadingPosition);
  password->addAction(icons::icon("eye-fill", MUTED, 16), QLineEdit::TrailingPosition);
  body->addWidget(password);
  body->addSpacing(4);
  auto* remember = new QCheckBox("Remember me on this computer");
  remember->setChecked(true);
  body->addLayout(row({remember, new QCheckBox("Unchecked")}, 18));
  body->addWidget(label("The e-mail or the password is not right.", "error"));
  return section("Fields", body);
}

QFrame* tiles_section() {
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(12);
  // Each tile starts with a placeholder and gets its content through set(), the same path as a
  // later update. The calls vary on purpose: one adds a second icon name, one has a long caption,
  // and the last leaves out the tone.
  auto* clients = new StatTile("Clients", "0", {}, "people-fill");
  clients->set("3", "2 connected", "ok");
  auto* link = new StatTile("Backend link", "-", {}, "cloud-fill");
  link->set("Connecting", "Opening the channels", "warn", "cloud-slash-fill");
  auto* port = new StatTile("Router port", "", {}, "router-fill");
  port->set("UDP 51820", "The router refused the mapping of the port", "bad");
  auto* ip = new StatTile("IP", "-", {}, "globe2");
  ip->set("192.168.1.20", "Public IP, direct");
  // The equal stretch factor shares the spare width evenly among the tiles, so a long caption has
  // to cope with a limited width.
  for (StatTile* tile : {clients, link, port, ip}) tiles->addWidget(tile, 1);
  auto* body = new QVBoxLayout;
  body->addLayout(tiles);
  return section("Indicator tiles", body);
}

QFrame* banner_section() {
  auto* body = new QVBoxLayout;
  body->setSpacing(8);
  auto* info = new PlanBanner;
  info->show_info("Free plan: one server and up to three clients.");
  // The callback is empty, so triggering it from the banner has no effect in the gallery.
  auto* alert = new PlanBanner([] {});
  alert->show_alert("Your plan does not include the relay, and this network needs it to be reached.",
                    "See plans");
  body->addWidget(info);
  body->addWidget(alert);
  return section("Plan banner", body);
}

// Builds the table with its headers and, when `filled` is true, three sample clients. With false
// it returns the same table with zero rows, which is what the skeleton needs as its model.
QTableWidget* client_table(bool filled) {
  auto* table = new QTableWidget(0, 4);
  table->setHorizontalHeaderLabels({"Name", "State", "VPN address", "Last seen"});
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->verticalHeader()->setVisible(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setShowGrid(false);
  table->setAlternatingRowColors(true);
  table->setIconSize(QSize(16, 16));
  if (!filled) return table;
  struct Client {
    const char* name;
    bool online;
    const char* ip;
    const char* last;
  };
  const Client clients[] = {{"laptop-ana", true, "10.8.0.2", "just now"},
                            {"phone-ana", false, "10.8.0.3", "2 hours ago"},
                            {"office-pc", true, "10.8.0.4", "1 minute ago"}};
  for (const Client& c : clients) {
    // The count is read before the insertion, so it is the index of the new last row: 0 for the
    // first client, 2 for the third. The row has to exist before setItem() can place anything in
    // it; the table then owns the items.
    int r = table->rowCount();
    table->insertRow(r);
    table->setItem(r, 0, new QTableWidgetItem(icons::icon("laptop-fill", PRIMARY, 16), c.name));
    auto* state = new QTableWidgetItem(icons::icon(c.online ? "check-circle-fill" : "circle-fill",
                                                   c.online ? "#16a34a" : "#c9d1da", 16),
                                       c.online ? "Connected" : "Disconnected");
    state->setForeground(c.online ? QColor(Qt::darkGreen) : QColor(Qt::gray));
    table->setItem(r, 1, state);
    table->setItem(r, 2, new QTableWidgetItem(icons::icon("diagram-3-fill", MUTED, 16), c.ip));
    table->setItem(r, 3, new QTableWidgetItem(icons::icon("clock-history", MUTED, 16), c.last));
  }
  return table;
}

QFrame* tables_section() {
  auto* body = new QHBoxLayout;
  body->setSpacing(12);
  auto* table = client_table(true);
  table->setMinimumHeight(170);
  auto* skeleton_table = client_table(false);
  // An explicit hide() persists: Qt does not show such a widget along with a parent. This table is
  // not put in a layout either; it is only handed to the skeleton.
  skeleton_table->hide();
  auto* skeleton = new FilasFantasma(skeleton_table);
  skeleton->setMinimumHeight(170);
  auto* log = new QTextEdit;
  log->setReadOnly(true);
  log->setPlainText(
      "[09:41:02] Server configuration loaded (key 3xKq9vT0aB1c)\n"
      "[09:41:03] Connecting to api.veltra.example\n"
      "[09:41:04] Router port UDP 51820 open\n"
      "[09:41:05] Server running");
  log->setMinimumHeight(170);
  // Spare width is shared 7:4:4, so about 1500 pixels would give the table 700 and the other two
  // 400 each, as far as their minimum sizes allow.
  body->addWidget(table, 7);
  body->addWidget(skeleton, 4);
  body->addWidget(log, 4);
  return section("Client table, skeleton rows and activity log", body);
}

QFrame* icons_section() {
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(10);
  // Icons fill the grid row by row: index 20 lands in row 1, column 2. The colour cycles every
  // three icons and 18 is a multiple of three, so each column keeps a single colour; index 20
  // gives 20 % 3 = 2, hence TEXT. The 36 names fill exactly two rows, and one more would open a
  // third.
  const int columns = 18;
  for (int i = 0; i < ICONS.size(); ++i) {
    auto* icon = icons::icon_label(ICONS[i], i % 3 == 0 ? PRIMARY : i % 3 == 1 ? MUTED : TEXT, 18);
    icon->setToolTip(ICONS[i]);
    grid->addWidget(icon, i / columns, i % columns);
  }
  auto* rounds = new QHBoxLayout;
  rounds->setSpacing(10);
  // Walks the shared table of tones, so a tone added there appears here without a change in this
  // function.
  for (const auto& [tone, _] : TONES) rounds->addWidget(new RoundIcon("shield-fill-check", tone, 44));
  rounds->addWidget(new RoundIcon("people-fill", "primary", 36));
  rounds->addWidget(new RoundIcon("people-fill", "muted", 32));
  rounds->addSpacing(24);
  auto* brand = new Brand(30, 22);
  rounds->addWidget(brand, 0, Qt::AlignVCenter);
  rounds->addSpacing(16);
  rounds->addWidget(logo_widget(44), 0, Qt::AlignVCenter);
  rounds->addWidget(logo_widget(40), 0, Qt::AlignVCenter);
  rounds->addStretch(1);
  auto* body = new QVBoxLayout;
  body->setSpacing(14);
  body->addLayout(grid);
  body->addLayout(rounds);
  return section("Icons, round icons, word mark and logo", body);
}

QWidget* widgets_scene() {
  auto* page = new QWidget;
  page->setObjectName("galleryPage");
  // Asks Qt to paint the style sheet background on this plain QWidget.
  page->setAttribute(Qt::WA_StyledBackground, true);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(24, 20, 24, 24);
  outer->setSpacing(14);
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new Brand(30, 22), 0, Qt::AlignVCenter);
  header->addWidget(new Badge("Widget gallery", "pill"), 0, Qt::AlignVCenter);
  header->addStretch(1);
  outer->addLayout(header);

  auto* grid = new QGridLayout;
  grid->setSpacing(14);
  grid->addWidget(typography_section(), 0, 0);
  grid->addWidget(buttons_section(), 0, 1);
  grid->addWidget(fields_section(), 1, 0);
  grid->addWidget(badges_section(), 1, 1);
  grid->addWidget(banner_section(), 2, 0);
  grid->addWidget(icons_section(), 2, 1);
  // The last two cards span both columns, since their contents sit side by side and need the full
  // width.
  grid->addWidget(tiles_section(), 3, 0, 1, 2);
  grid->addWidget(tables_section(), 4, 0, 1, 2);
  // Equal stretch keeps the two columns balanced, instead of letting the wider cards claim the
  // spare width.
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  outer->addLayout(grid);
  page->setWindowTitle("Veltra look");
  return page;
}

// The entry windows' look: dotted background, a hero card with the soft shadow.
QWidget* entry_scene() {
  auto* root = new QWidget;
  root->setObjectName("loginRoot");
  root->setAttribute(Qt::WA_StyledBackground, true);
  // A widget's style sheet also applies to its descendants. The selector with the object name
  // confines the dots to the root, so it must match the name set above.
  root->setStyleSheet(dots_background_qss("QWidget#loginRoot"));
  // The fixed size less the 36-pixel margins leaves the hero card 368 by 348. The margins also
  // give the shadow room, as nothing can be drawn beyond the window's edge.
  root->setFixedSize(440, 420);
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(36, 36, 36, 36);
  auto* hero = new QFrame;
  hero->setObjectName("hero");
  add_shadow(hero);
  auto* column = new QVBoxLayout(hero);
  column->setContentsMargins(30, 26, 30, 26);
  column->setSpacing(12);
  column->addWidget(logo_widget(40), 0, Qt::AlignHCenter);
  column->addWidget(new RoundIcon("envelope-fill", "warn", 44), 0, Qt::AlignHCenter);
  auto* title = label("Confirm your e-mail", "heroTitle");
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  auto* email = label("ana@example.com", "heroSub");
  email->setAlignment(Qt::AlignCenter);
  column->addWidget(email);
  auto* text = label("We sent you a link. Open it, then come back and check.", "subtitle");
  // Without wrapping, the whole sentence would be the label's minimum width, more than the 308
  // pixels left inside the card's margins.
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  column->addWidget(text);
  column->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addWidget(button("Resend", "secondary"));
  buttons->addWidget(button("I have confirmed it", {}));
  column->addLayout(buttons);
  outer->addWidget(hero);
  root->setWindowTitle("Veltra");
  return root;
}

}  // namespace

// Exit codes: 2 for a bad argument or an unknown scene, 1 when the screenshot cannot be saved,
// otherwise the result of the event loop, which is 0 after a normal close.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("Veltra Server");
  QString scene = "widgets";
  QString screenshot;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    // An option counts only when a value follows it; ++i then consumes that value. With "--scene
    // entry --screenshot" the last argument is at index 3 of 4, so the check fails and the usage
    // text is printed. When an option is repeated, the last value wins.
    if (args[i] == "--scene" && i + 1 < args.size()) {
      scene = args[++i];
    } else if (args[i] == "--screenshot" && i + 1 < args.size()) {
      screenshot = args[++i];
    } else {
      std::fprintf(stderr, "usage: veltra-gallery [--scene widgets|entry] [--screenshot FILE.png]\n");
      return 2;
    }
  }

  QString base = load_fonts();
  app.setStyleSheet(stylesheet());
  // The sample texts in this file are literals that do not pass through i18n, so the language can
  // only affect texts that the shared widgets supply themselves. It is set before any of them is
  // created.
  veltra::i18n::set_language("es", false);

  // The name is checked only here, so an unknown scene is reported after the fonts and style sheet
  // have been loaded.
  QWidget* window = scene == "entry" ? entry_scene() : scene == "widgets" ? widgets_scene() : nullptr;
  if (!window) {
    std::fprintf(stderr, "unknown scene: %s\n", qPrintable(scene));
    return 2;
  }
  // Goes to stderr so that a run shows whether the heading rule found its font, even in the entry
  // scene, which has no font line of its own.
  std::fprintf(stderr, "base font %s; heading family in use %s\n", qPrintable(base),
               qPrintable(family_in_use("heroTitle")));
  window->show();
  // The capture is queued, not made here, because the timer can fire only once exec() is running.
  // Passing `window` as the context drops the call if the window is destroyed first.
  if (!screenshot.isEmpty()) {
    // Let layouts, polish and the first animation frames settle, then capture.
    QTimer::singleShot(600, window, [window, screenshot] {
      // save() picks the image format from the file suffix and returns false for an unsupported
      // one or a path it cannot write. That result becomes the exit code, so a script can rely on
      // it.
      bool saved = window->grab().save(screenshot);
      std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(screenshot));
      QCoreApplication::exit(saved ? 0 : 1);
    });
  }
  return app.exec();
}
