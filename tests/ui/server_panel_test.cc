// The server panel as the user sees it: what the hero card, the capsules, the
// four tiles, the client list, the plan banner (and its memory) and the log
// show for the facts of one moment, and how busy and configuring lock it.
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>

#include "base/files.h"
#include "i18n.h"
#include "temp_dir.h"
#include "ui/server_panel.h"
#include "ui/style.h"
#include "ui/widgets.h"
#include "window_test_support.h"

namespace veltra::ui {
namespace {

using testing::TempDir;

// The account each panel here is opened for. The banner cases write the same address by hand
// inside their JSON strings, so a change here must be made there too, or the memory would count as
// another account's.
constexpr char ANA[] = "ana@example.com";
constexpr int PORT = 51999;  // not the default, so that the tiles show which port they took

// A linked server on a router that mapped the port: the base every case edits.
Json linked_status() {
  // Everything the panel needs to show a healthy direct link: tunnel and both channels up, the
  // port mapped, a public address on the router, and a known plan that does include a relay, so no
  // plan banner appears. Values that do not apply are null or empty rather than left out; the
  // address cases also erase a key to cover the absent form.
  return Json{{"running", true},
              {"status_connected", true},
              {"commands_connected", true},
              {"mode", "direct"},
              {"no_nat", false},
              {"link", Json::object()},
              {"relay_online", false},
              {"relay_available", false},
              {"plan_no_relay", false},
              {"plan_known", true},
              {"relay_name", nullptr},
              {"relay_endpoint", nullptr},
              {"public_ip", "203.0.113.24"},
              {"local_ip", "192.168.1.40"},
              {"upnp", {{"router", true}, {"opened", {"51999/UDP"}}, {"closed", Json::array()}}},
              {"upnp_error", nullptr},
              {"upnp_diagnose", "public_ip_on_router"},
              {"connected_users", Json::array()}};
}

// The facts behind a green panel. It builds a new object on every call, so a case can edit its
// copy freely and the next case starts again from the same base. The client list is not filled in;
// tests that need rows set it themselves.
PanelFacts serving() {
  PanelFacts facts;
  facts.installed = true;
  facts.running = true;
  facts.config_exists = true;
  facts.install_hint = "sudo apt install wireguard-tools";
  facts.port = PORT;
  facts.status = linked_status();
  return facts;
}

// One row of the client list. All rows share the same tunnel address, which the table checks rely
// on. The date reaches the table as it stands, while "never" and an empty string both come out as
// the translated word for never.
Json client(const std::string& name, bool connected, const std::string& last = "2026-12-15 10:00") {
  return Json{{"name", name}, {"connected", connected}, {"virtual_ip", "10.8.0.9"}, {"last_seen", last}};
}

// Makes n clients named "device 0" onwards, of which the first `online` are connected. For example
// clients(150, 3) connects devices 0, 1 and 2, so the tile must count 3 online out of 150.
Json clients(int n, int online = 0) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(client("device " + std::to_string(i), i < online));
  return list;
}

// Gives every test a clean language, the application's own stylesheet and a private data folder.
// Panels live inside the test bodies, so they are gone before TearDown() undoes the global state
// and before data_ is destroyed.
class ServerPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::reset_for_testing();
    // row_is_blank() compares painted pixels with the CARD colour and the layout tests measure
    // real heights, so panels must be drawn with the real stylesheet and not with the platform's
    // default look.
    qApp->setStyleSheet(stylesheet());
  }
  void TearDown() override {
    // The stylesheet belongs to the application object, which outlives the test; left in place it
    // would carry over into whatever runs next in the same process.
    qApp->setStyleSheet({});
    i18n::reset_for_testing();
  }

  // Hands over a panel that is already on screen. isVisible() is true only when a widget and all
  // its ancestors are shown, so the visibility checks in these tests would fail on a panel that
  // was never shown. No facts are given yet; the caller does that with show_facts().
  std::unique_ptr<ServerPanel> panel(const char* email = ANA) {
    auto p = std::make_unique<ServerPanel>(email, data_.path());
    p->resize(ServerPanel::MIN_WIDTH, 1000);  // room for a few table rows
    p->show();
    QApplication::processEvents();
    return p;
  }
  // Where the panel keeps its banner memory within the data folder it was given. Tests read and
  // write this file directly, behind the panel's back, to check both directions.
  std::filesystem::path banner_file() const { return data_.path() / "plan_banner.json"; }
  // One entry per logged line, as the user reads it. An empty log gives a list with one empty
  // string, not an empty list, so count matching lines with filter() instead of trusting size()
  // alone.
  QStringList log_lines(const ServerPanel& p) const { return p.log_view()->toPlainText().split('\n'); }

  TempDir data_;
};

// The visible parts of a tile as plain values, so that a case can state its whole expectation in
// one brace list, in this order: value, detail, icon, tone.
struct TileView {
  QString value, detail, icon, tone;
};
TileView view(const StatTile* tile) {
  return {tile->value()->text(), tile->detail()->text(), tile->round_icon()->icon_name(), tile->round_icon()->tone()};
}
// Compares field by field with EXPECT, so one wrong field does not hide the others, and each
// failure carries the name of its case.
void expect_tile(const StatTile* tile, const TileView& want, const std::string& where) {
  TileView got = view(tile);
  EXPECT_EQ(got.value, want.value) << where;
  EXPECT_EQ(got.detail, want.detail) << where;
  EXPECT_EQ(got.icon, want.icon) << where;
  EXPECT_EQ(got.tone, want.tone) << where;
}

// ---- hero, capsules, buttons and the link tile ----

// The hero's icon, tone and title as `where` expects them.
void expect_hero_shows(const ServerPanel& p, const QString& icon, const QString& tone, const QString& title,
                       const std::string& where) {
  // The subtitle is left to the callers, because they test it differently: one table checks that
  // it is hidden when empty, the other checks its text alone.
  EXPECT_EQ(p.hero_icon()->icon_name(), icon) << where;
  EXPECT_EQ(p.hero_icon()->tone(), tone) << where;
  EXPECT_EQ(p.hero_title()->text(), title) << where;
}

// Runs one panel through a list of states. Because the panel is reused, each case also proves that
// show_facts() replaces what the previous case left behind, such as a subtitle that must disappear
// again.
TEST_F(ServerPanelTest, HeroCapsulesButtonsAndLinkTileFollowTheStateOfServerAndAgent) {
  struct Case {
    std::string name;
    std::function<void(PanelFacts&)> edit;
    QString icon, tone, title, sub;  // sub empty: the subtitle is hidden
    // Whether each button is enabled, not whether it is visible. Both are false only when
    // WireGuard is missing: there is nothing to start or stop then, even though the facts still
    // say running.
    bool start, stop;
    QString wg_tone, link_text, link_tone;
    TileView link_tile;
  };
  // The three looks of the link tile. They follow the agent's channels and not the tunnel: the
  // case with the tunnel stopped still expects `connected`, and losing only the order channel is
  // enough for `connecting`.
  const TileView connected{tr_("main.link_connected"), tr_("main.link_connected_detail"), "cloud-check-fill", "ok"};
  const TileView connecting{tr_("main.link_connecting"), tr_("main.link_connecting_detail"), "cloud-fill", "warn"};
  const TileView stopped{tr_("main.link_stopped"), tr_("main.link_stopped_detail"), "cloud-slash-fill", "warn"};
  // The agent process is gone, so both of its channels are down as well. The tunnel is tracked
  // apart in PanelFacts::running and stays as the case set it.
  auto agent_off = [](PanelFacts& f) {
    f.status["running"] = false;
    f.status["status_connected"] = false;
    f.status["commands_connected"] = false;
  };
  const std::vector<Case> cases = {
      {"serving, linked", [](PanelFacts&) {}, "shield-fill-check", "ok", tr_("main.state_running"), "", false, true,
       "ok", tr_("main.badge_link"), "ok", connected},
      {"serving via the relay",
       [](PanelFacts& f) { f.status["mode"] = "relay"; },
       "shield-fill-check", "ok", tr_("main.state_running"), tr_("main.state_running_relay"), false, true, "ok",
       tr_("main.badge_link"), "ok", connected},
      {"tunnel up, order channel down",
       [](PanelFacts& f) { f.status["commands_connected"] = false; },
       "hourglass-split", "warn", tr_("main.state_waiting"), tr_("main.state_waiting_sub"), false, true, "ok",
       tr_("main.badge_link"), "warn", connecting},
      {"tunnel up, agent not running", agent_off, "hourglass-split", "warn", tr_("main.state_waiting"),
       tr_("main.state_waiting_sub"), false, true, "ok", tr_("main.badge_nolink"), "muted", stopped},
      {"stopped with a configuration",
       [](PanelFacts& f) { f.running = false; },
       "shield-fill-exclamation", "warn", tr_("main.state_stopped"), tr_("main.state_stopped_sub"), true, false, "ok",
       tr_("main.badge_link"), "ok", connected},
      {"stopped without a configuration",
       [&](PanelFacts& f) {
         // A missing configuration is what turns the amber "stopped" into the muted
         // "unconfigured". Start stays enabled here: having no configuration yet does not block
         // it.
         f.running = false;
         f.config_exists = false;
         agent_off(f);
       },
       "shield-lock-fill", "muted", tr_("main.state_unconfigured"), tr_("main.state_unconfigured_sub"), true, false,
       "ok", tr_("main.badge_nolink"), "muted", stopped},
      {"WireGuard missing (a stale running flag counts for nothing)",
       [](PanelFacts& f) { f.installed = false; },
       "shield-fill-x", "bad", tr_("main.state_missing"), "sudo apt install wireguard-tools", false, false, "bad",
       tr_("main.badge_link"), "ok", connected},
  };
  auto p = panel();
  for (const Case& c : cases) {
    PanelFacts facts = serving();
    c.edit(facts);
    p->show_facts(facts);
    expect_hero_shows(*p, c.icon, c.tone, c.title, c.name);
    // An empty expectation means the label must be hidden. Its text is compared only when it is
    // shown, so a hidden label may keep an old text without failing the case.
    EXPECT_EQ(p->hero_sub()->isVisible(), !c.sub.isEmpty()) << c.name;
    if (!c.sub.isEmpty()) {
      EXPECT_EQ(p->hero_sub()->text(), c.sub) << c.name;
    }
    EXPECT_EQ(p->start_button()->isEnabled(), c.start) << c.name;
    EXPECT_EQ(p->stop_button()->isEnabled(), c.stop) << c.name;
    EXPECT_EQ(p->badge_wg()->text()->text(), tr_("main.badge_wg")) << c.name;
    EXPECT_EQ(p->badge_wg()->tone(), c.wg_tone) << c.name;
    EXPECT_EQ(p->badge_link()->text()->text(), c.link_text) << c.name;
    EXPECT_EQ(p->badge_link()->tone(), c.link_tone) << c.name;
    expect_tile(p->tile_link(), c.link_tile, c.name);
  }
}

// ---- port and address tiles ----

// A server that runs where nobody can reach it is not shown in green; a
// computer that no account uses offers to become the server; a provisioning
// shows its step.
TEST_F(ServerPanelTest, HeroTellsUnreachableNotTheServerAndTheStepInCourse) {
  auto p = panel();
  struct Case {
    std::string name;
    std::function<void(PanelFacts&)> edit;
    QString icon, tone, title, sub;
    // When true, the button that makes this computer the server is shown and the start button is
    // hidden; the two are expected never to be visible together.
    bool offers_server;
  };
  const std::vector<Case> cases = {
      {"running and reachable", [](PanelFacts&) {}, "shield-fill-check", "ok", tr_("main.state_running"), "", false},
      {"running behind carrier NAT, no relay",
       [](PanelFacts& f) { f.status["upnp_diagnose"] = "router_wan_private_or_cgnat"; }, "shield-fill-exclamation", "warn",
       tr_("main.state_running"), tr_("main.state_unreachable_sub", {{"reason", t("main.reason_cgnat")}}), false},
      {"running, the router refuses the port",
       [](PanelFacts& f) {
         // The router answers but has opened nothing, and the diagnosis says the port was refused.
         // The two are set together so that the facts agree with each other; the base status would
         // otherwise still list the port as mapped.
         f.status["upnp_diagnose"] = "upnp_ok_but_port_refused";
         f.status["upnp"] = Json{{"router", true}, {"opened", Json::array()}};
       },
       "shield-fill-exclamation", "warn", tr_("main.state_running"),
       tr_("main.state_unreachable_sub", {{"reason", t("main.reason_upnp_no_port")}}), false},
      {"behind carrier NAT through the relay",
       [](PanelFacts& f) {
         // The same carrier NAT as two cases above, but in relay mode. Clients come in through the
         // relay, so the hero must be green again and must not carry the unreachable warning.
         f.status["upnp_diagnose"] = "router_wan_private_or_cgnat";
         f.status["mode"] = "relay";
       },
       "shield-fill-check", "ok", tr_("main.state_running"), tr_("main.state_running_relay"), false},
      {"not the account's server",
       [](PanelFacts& f) {
         // The server is another machine or none at all, so the tunnel and the agent are both set
         // to stopped; the subtitle has to name the account in question.
         f.not_server = true;
         f.running = false;
         f.status["running"] = false;
       },
       "shield-lock-fill", "muted", tr_("main.state_not_server"),
       tr_("main.state_not_server_sub", {{"email", ANA}}), true},
  };
  for (const Case& c : cases) {
    PanelFacts facts = serving();
    c.edit(facts);
    p->show_facts(facts);
    expect_hero_shows(*p, c.icon, c.tone, c.title, c.name);
    EXPECT_EQ(p->hero_sub()->text(), c.sub) << c.name;
    EXPECT_EQ(p->make_server_button()->isVisible(), c.offers_server) << c.name;
    EXPECT_EQ(p->start_button()->isVisible(), !c.offers_server) << c.name;
  }

  // A provisioning shows the step it is at; its end gives the hero back.
  p->set_leave_buttons(false);
  // This part starts from the facts of the last case, the computer that is not the account's
  // server. Locking the leave buttons puts the panel in its configuring state, and the step text
  // then takes over the subtitle.
  p->set_step(tr_("agent.step_network"));
  EXPECT_EQ(p->hero_title()->text(), tr_("main.state_linking"));
  EXPECT_EQ(p->hero_sub()->text(), tr_("agent.step_network"));
  EXPECT_FALSE(p->make_server_button()->isVisible());  // not while it is being made the server
  // No new facts are shown here. Unlocking must by itself clear the step and bring the hero back
  // to the last facts the panel received, which is why the title expected next is that of the last
  // case. Adding a case after it would change this expectation.
  p->set_leave_buttons(true);
  EXPECT_EQ(p->hero_title()->text(), tr_("main.state_not_server"));
  EXPECT_TRUE(p->step().isEmpty());
}

// Each case adds one fact that must win over, or give way to, the others, so together they fix the
// order of precedence: a public address on the host beats relay mode, relay mode beats the
// router's state, and carrier NAT beats a mapped port unless a client is connected.
TEST_F(ServerPanelTest, PortTileTellsHowClientsGetIn) {
  const QString configured = tr_("main.pill_port", {{"port", "51999"}});
  // 60 characters, two of them two bytes long: the cut counts characters.
  const std::string error60 = "El router rechazó la asignación: 718 ConflictInMappingEntry.";
  // Guards the fixture itself. The QString has 60 characters while the UTF-8 std::string has 62
  // bytes, since both accented letters take two, so an edit to the text that loses this difference
  // is noticed.
  ASSERT_EQ(QString::fromStdString(error60).size(), 60);
  struct Case {
    std::string name;
    std::function<void(PanelFacts&)> edit;
    TileView want;
  };
  // Relay mode with an endpoint but, as in linked_status(), relay_online still false. Used alone
  // it therefore means "connecting"; cases that want an open relay must set relay_online after it.
  auto relay = [](PanelFacts& f) {
    f.status["mode"] = "relay";
    f.status["relay_endpoint"] = "relay.example.net:40123";
  };
  // Replaces the whole upnp object instead of editing it, so the base's opened port does not
  // survive next to a router that was not found.
  auto no_router = [](PanelFacts& f) { f.status["upnp"] = Json{{"router", false}, {"opened", Json::array()}}; };
  const std::vector<Case> cases = {
      {"public address on this host, even in relay mode",
       [&](PanelFacts& f) {
         // The facts contradict each other on purpose: relay mode asks for port 40123, but no_nat
         // says the host has the public address itself, and then the configured port 51999 must be
         // shown.
         relay(f);
         f.status["no_nat"] = true;
       },
       {configured, tr_("main.port_no_nat"), "ethernet", "ok"}},
      {"relay online: the relay endpoint's port",
       [&](PanelFacts& f) {
         relay(f);
         f.status["relay_online"] = true;
       },
       {tr_("main.pill_port", {{"port", "40123"}}), tr_("main.relay_open"), "broadcast-pin", "ok"}},
      {"relay not online yet", relay,
       {tr_("main.pill_port", {{"port", "40123"}}), tr_("main.relay_connecting"), "broadcast-pin", "warn"}},
      {"relay kept while the tunnel is stopped",
       [&](PanelFacts& f) {
         // relay_online is true here, yet the tile must not claim to be open: with the tunnel
         // stopped nothing can be served, so the relay's port is only shown as reserved.
         relay(f);
         f.running = false;
         f.status["relay_online"] = true;
       },
       {tr_("main.pill_port", {{"port", "40123"}}), tr_("main.relay_reserved"), "broadcast-pin", "primary"}},
      {"relay endpoint without a port: the configured one",
       [&](PanelFacts& f) {
         // Must come after relay(f), which sets an endpoint with a port. Without ":40123" there is
         // nothing to take from the relay, so the tile falls back to the configured 51999.
         relay(f);
         f.status["relay_endpoint"] = "relay.example.net";
       },
       {configured, tr_("main.relay_connecting"), "broadcast-pin", "warn"}},
      {"UPnP error of 60 characters: whole, for the tile to shorten once to its width",
       [&](PanelFacts& f) { f.status["upnp_error"] = error60; },
       {configured, tr_("main.port_error", {{"error", error60}}), "router-fill", "bad"}},
      {"no UPnP result yet", [](PanelFacts& f) { f.status["upnp"] = nullptr; },
       {configured, tr_("main.port_checking"), "router-fill", "primary"}},
      {"not the account's server: no port in use, not one being checked",
       [](PanelFacts& f) {
         // A null upnp alone means "checking", as in the case before. With not_server set no check
         // is going on, so the tile must say that the port is not in use instead of waiting for a
         // result.
         f.not_server = true;
         f.status["upnp"] = nullptr;
       },
       {configured, tr_("main.port_not_serving"), "router-fill", "primary"}},
      {"no router, relay available",
       [&](PanelFacts& f) {
         no_router(f);
         f.status["relay_available"] = true;
       },
       {configured, tr_("main.port_no_upnp_relay"), "broadcast-pin", "warn"}},
      {"no router, plan without relay",
       [&](PanelFacts& f) {
         no_router(f);
         f.status["plan_no_relay"] = true;
       },
       {configured, tr_("main.port_needs_relay"), "router-fill", "bad"}},
      {"no router", no_router, {configured, tr_("main.port_no_upnp"), "router-fill", "bad"}},
      {"carrier NAT, nobody connected: closed from outside, whatever the router mapped",
       [](PanelFacts& f) { f.status["upnp_diagnose"] = "router_wan_private_or_cgnat"; },
       {configured, tr_("main.port_unreachable"), "router-fill", "bad"}},
      {"carrier NAT, a client connected all the same",
       [](PanelFacts& f) {
         // The diagnosis says that nobody can get in, but a connected user is proof of the
         // contrary, and the proof wins: the tile goes back to open and green.
         f.status["upnp_diagnose"] = "router_wan_private_or_cgnat";
         f.status["connected_users"] = Json::array({{{"connected", true}}});
       },
       {configured, tr_("main.port_open"), "router-fill", "ok"}},
      {"port mapped", [](PanelFacts&) {}, {configured, tr_("main.port_open"), "router-fill", "ok"}},
      {"port mapped by PCP: the protocol is named",
       [](PanelFacts& f) { f.status["upnp"]["protocol"] = "PCP"; },
       {configured, tr_("main.port_open") + " (PCP)", "router-fill", "ok"}},
      {"mapping removed",
       [](PanelFacts& f) { f.status["upnp"] = Json{{"router", true}, {"opened", Json::array()}, {"closed", {"x"}}}; },
       {configured, tr_("main.port_disabled"), "router-fill", "warn"}},
      {"router refused the mapping",
       [](PanelFacts& f) { f.status["upnp"] = Json{{"router", true}, {"opened", Json::array()}}; },
       {configured, tr_("main.port_closed"), "router-fill", "warn"}},
  };
  auto p = panel();
  for (const Case& c : cases) {
    PanelFacts facts = serving();
    c.edit(facts);
    p->show_facts(facts);
    expect_tile(p->tile_port(), c.want, c.name);
  }
  // A long error is shortened once, where it is drawn, and reads whole in the tooltip.
  PanelFacts failing = serving();
  failing.status["upnp_error"] = error60;
  p->show_facts(failing);
  EXPECT_EQ(p->tile_port()->detail()->toolTip(), tr_("main.port_error", {{"error", error60}}));
}

// Walks through every entry of i18n::LANGS, so a language added there is tested without touching
// this code. The three list sizes are the ones whose wording differs: none, one and several.
TEST_F(ServerPanelTest, ClientCountsReadAsSentencesInEveryLanguage) {
  auto p = panel();
  PanelFacts facts = serving();
  for (const auto& [language, name] : i18n::LANGS) {
    SCOPED_TRACE(language);
    i18n::set_language(language, false);
    facts.clients = clients(0);
    // The detail is written anew in the current language on each call; the test never calls
    // retranslate(). The expectations below are built with tr_() after the switch too, so both
    // sides use the same language.
    p->show_facts(facts);
    const QString none = p->tile_clients()->detail()->text();
    EXPECT_FALSE(none.contains('0')) << "no \"0 of 0\": " << none.toStdString();
    facts.clients = clients(1, 1);
    p->show_facts(facts);
    // Counts one client, which is also online, so the digit 1 must appear in the text. This
    // catches a translation that dropped the placeholder for the number.
    const QString one = p->tile_clients()->detail()->text();
    EXPECT_TRUE(one.contains('1')) << one.toStdString();
    // The singular is its own text, not the plural with a 1 in it.
    EXPECT_NE(one, tr_("main.tile_clients_detail.other", {{"total", "1"}}));
    facts.clients = clients(2);
    p->show_facts(facts);
    EXPECT_EQ(p->tile_clients()->detail()->text(), tr_("main.tile_clients_detail.other", {{"total", "2"}}));
  }
}

TEST_F(ServerPanelTest, AddressTileShowsThePublicAddressAndHowItReachesThisMachine) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    TileView want;
  };
  const std::vector<Case> cases = {
      {"public address on this host",
       [](Json& s) {
         // Both facts are set so that the address on this host has to win over relay mode, the
         // same precedence the port tile keeps.
         s["no_nat"] = true;
         s["mode"] = "relay";
       },
       {"203.0.113.24", tr_("main.ip_direct"), "globe2", "ok"}},
      {"via a named relay",
       [](Json& s) {
         s["mode"] = "relay";
         s["relay_name"] = "Madrid";
       },
       {"203.0.113.24", tr_("main.ip_relay", {{"name", "Madrid"}}), "globe2", "ok"}},
      {"via a relay without a name", [](Json& s) { s["mode"] = "relay"; },
       {"203.0.113.24", tr_("main.ip_relay", {{"name", "Veltra"}}), "globe2", "ok"}},
      {"carrier NAT", [](Json& s) { s["upnp_diagnose"] = "router_wan_private_or_cgnat"; },
       {"203.0.113.24", tr_("main.ip_cgnat"), "globe2", "warn"}},
      {"behind a router", [](Json&) {}, {"203.0.113.24", tr_("main.ip_local", {{"ip", "192.168.1.40"}}), "globe2", "ok"}},
      {"nothing known yet",
       [](Json& s) {
         // Covers both ways a value can be missing: public_ip is there but null, local_ip is not
         // there at all. Each must show as "-", and the tone becomes neutral instead of green.
         s["public_ip"] = nullptr;
         s.erase("local_ip");
       },
       {"-", tr_("main.ip_local", {{"ip", "-"}}), "globe2", "primary"}},
  };
  auto p = panel();
  for (const Case& c : cases) {
    PanelFacts facts = serving();
    c.edit(facts.status);
    p->show_facts(facts);
    expect_tile(p->tile_ip(), c.want, c.name);
  }
}

// ---- client list ----

// Whether every pixel of a table row is the card's white.
bool row_is_blank(QTableWidget* table, int row) {
  // The grabbed image is measured in device pixels while the table's geometry is in logical ones,
  // so coordinates are multiplied by the ratio before reading. At a ratio of 2, logical x 10 reads
  // pixel 20; one sample is taken per logical pixel.
  QImage image = table->viewport()->grab().toImage();
  const qreal dpr = image.devicePixelRatio();
  QRect area(0, table->rowViewportPosition(row), table->viewport()->width(), table->rowHeight(row));
  // A row scrolled partly out of view has no pixels in the image to judge, so this tells a panel
  // that is too small apart from a row that is really painted wrong.
  EXPECT_TRUE(table->viewport()->rect().contains(area)) << "row " << row << " is not fully visible";
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixelColor(int(x * dpr), int(y * dpr)) != QColor(CARD)) return false;
  return true;
}

// Whether a row shows dark text (a client's name) anywhere.
bool row_has_text(QTableWidget* table, int row) {
  // Reads the image the same way as row_is_blank(). Lightness runs from 0 to 255, and one sample
  // darker than 100 is enough, in whichever column it lies, so the row need not be told apart cell
  // by cell.
  QImage image = table->viewport()->grab().toImage();
  const qreal dpr = image.devicePixelRatio();
  for (int y = table->rowViewportPosition(row); y < table->rowViewportPosition(row) + table->rowHeight(row); ++y)
    for (int x = 0; x < table->viewport()->width(); ++x)
      if (image.pixelColor(int(x * dpr), int(y * dpr)).lightness() < 100) return true;
  return false;
}

// Follows the spare row from index 3 to 1 and then to 4 as the list goes from three clients to one
// and to four, checking cell texts, painted pixels and selection on the way.
TEST_F(ServerPanelTest, ClientListHasOneBlankSpareRowThatMovesWithTheList) {
  auto p = panel();
  QTableWidget* table = p->clients_table();
  PanelFacts facts = serving();
  // The phone is a dual-stack client: its row shows both addresses.
  Json phone = client("phone", false, "never");
  // Only this client gets a second address; its cell must join the two with a middle dot, while
  // the laptop's cell shows the IPv4 address alone.
  phone["virtual_ip6"] = "fd30:c9c:9603::9";
  facts.clients = Json::array({client("laptop", true), phone, client("tablet", false, "")});
  p->show_facts(facts);
  // Lets the new rows be laid out before their positions are read and their pixels grabbed below.
  QApplication::processEvents();

  ASSERT_EQ(p->clients_stack()->currentWidget(), table);
  // Three clients and the spare row. rowCount() is therefore always one more than the number of
  // clients here, so it must not be used as a client count.
  ASSERT_EQ(table->rowCount(), 4);
  EXPECT_EQ(table->item(1, 2)->text(), QString::fromUtf8("10.8.0.9 \u00b7 fd30:c9c:9603::9"));
  EXPECT_EQ(table->item(0, 0)->text(), "laptop");
  EXPECT_EQ(table->item(0, 1)->text(), tr_("main.client_connected"));
  EXPECT_EQ(table->item(1, 1)->text(), tr_("main.client_disconnected"));
  EXPECT_EQ(table->item(0, 2)->text(), "10.8.0.9");
  EXPECT_EQ(table->item(0, 3)->text(), "2026-12-15 10:00");
  EXPECT_EQ(table->item(1, 3)->text(), tr_("common.never"));
  EXPECT_EQ(table->item(2, 3)->text(), tr_("common.never"));
  // The badge counts all clients, the tile's large number only those connected: 3 against 1 here.
  EXPECT_EQ(p->count_badge()->text(), "3");
  expect_tile(p->tile_clients(), {"1", tr_("main.tile_clients_detail.other", {{"total", "3"}}), "people-fill", "ok"},
              "one of three online");

  EXPECT_TRUE(row_has_text(table, 2));
  EXPECT_TRUE(row_is_blank(table, 3)) << "the spare row must look like the card, not like a row";
  // A click on the spare row selects nothing; a click on a client selects its whole row.
  auto click_row = [&](int row) {
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      QPoint(20, table->rowViewportPosition(row) + table->rowHeight(row) / 2));
  };
  // Done while nothing is selected yet, so it shows that the spare row cannot start a selection.
  // The click on a client afterwards proves that the same helper does select when the row allows
  // it.
  click_row(3);
  EXPECT_TRUE(table->selectionModel()->selectedIndexes().isEmpty());
  click_row(1);
  EXPECT_EQ(table->selectionModel()->selectedRows().size(), 1);
  // One row of four cells: the selection covers the whole row and not just the clicked cell.
  EXPECT_EQ(table->selectionModel()->selectedIndexes().size(), 4);

  // The list shrinks to one client, then grows to four: the old spare index
  // holds a real client again and must be painted as one.
  facts.clients = Json::array({client("laptop", false)});
  p->show_facts(facts);
  QApplication::processEvents();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_TRUE(row_has_text(table, 0));
  EXPECT_TRUE(row_is_blank(table, 1));
  expect_tile(p->tile_clients(), {"0", tr_("main.tile_clients_detail.one", {{"total", "1"}}), "people-fill", "primary"},
              "none online");

  // Index 1, spare a moment ago, and index 3, spare at the start, now belong to devices 1 and 3.
  // Anything left over from their time as spare rows would show here as a row without text.
  facts.clients = clients(4);
  p->show_facts(facts);
  QApplication::processEvents();
  ASSERT_EQ(table->rowCount(), 5);
  for (int row = 0; row < 4; ++row) EXPECT_TRUE(row_has_text(table, row)) << "row " << row;
  EXPECT_TRUE(row_is_blank(table, 4));
  EXPECT_EQ(p->spare_row(), 4);
}

TEST_F(ServerPanelTest, WithoutClientsSkeletonWhileConfiguringElseTheEmptyMessage) {
  auto p = panel();
  QStackedWidget* stack = p->clients_stack();
  PanelFacts facts = serving();
  p->show_facts(facts);
  // The pages of the stack are told apart by index throughout this test: 0 is the empty message, 1
  // the table and 2 the skeleton rows.
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(p->clients_table()->rowCount(), 0);
  EXPECT_EQ(p->count_badge()->text(), "0");

  p->set_leave_buttons(false);
  EXPECT_EQ(stack->currentIndex(), 2) << "skeleton rows while the server is being configured";
  p->show_facts(facts);
  EXPECT_EQ(stack->currentIndex(), 2) << "a refresh during the configuration keeps the skeleton";
  p->set_leave_buttons(true);
  EXPECT_EQ(stack->currentIndex(), 0);

  // Clients on screen stay on screen whatever the configuring state.
  facts.clients = clients(2, 1);
  // Sets two clients before locking, because the skeleton is meant only for an empty list: real
  // rows must not be swapped for placeholders when a configuration starts.
  p->show_facts(facts);
  p->set_leave_buttons(false);
  EXPECT_EQ(stack->currentIndex(), 1);
  p->set_leave_buttons(true);
  EXPECT_EQ(stack->currentIndex(), 1);

  // Far more than the badge can hold: it stops at "99+", while the tile beside it still gives the
  // exact total of 150.
  facts.clients = clients(150, 3);
  p->show_facts(facts);
  EXPECT_EQ(p->count_badge()->text(), "99+");
  EXPECT_EQ(p->tile_clients()->value()->text(), "3");
  EXPECT_EQ(p->tile_clients()->detail()->text(), tr_("main.tile_clients_detail.other", {{"total", "150"}}));

  // A broken client list shows as empty.
  facts.clients = Json::object({{"error", "agent down"}});
  // The agent's error arrives as an object where an array is expected. It has one key, so code
  // that only asked for its size would see one client; the panel has to check the type first.
  p->show_facts(facts);
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_EQ(p->clients_table()->rowCount(), 0);
}

// ---- plan banner and its memory ----

TEST_F(ServerPanelTest, PlanBannerAlertsOnlyWhenNothingCanComeInAndRemembersTheMode) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    QString mode;  // what the user sees: "alert", "info" or "none" (hidden)
  };
  // The three facts that together leave no way in: a plan without relay, a router behind carrier
  // NAT and no port mapped. The cases below change one of them at a time to see which change is
  // enough to soften the alert.
  auto free_blocked = [](Json& s) {
    s["plan_no_relay"] = true;
    s["upnp_diagnose"] = "router_wan_private_or_cgnat";
    s["upnp"] = Json{{"router", false}, {"opened", Json::array()}};
  };
  const std::vector<Case> cases = {
      {"free plan, carrier NAT, nothing proves it works", free_blocked, "alert"},
      {"the same with one connected user",
       [&](Json& s) {
         free_blocked(s);
         // The connected user comes second on purpose, so looking only at the first entry of the
         // list would wrongly keep the alert.
         s["connected_users"] = Json::array({{{"connected", false}}, {{"connected", true}}});
       },
       "info"},
      // Behind carrier NAT the router's own address is not the public one:
      // a port it opened lets nobody in.
      {"the same with the port mapped",
       [&](Json& s) {
         free_blocked(s);
         s["upnp"] = Json{{"router", true}, {"opened", {"51999/UDP"}}};
       },
       "alert"},
      {"no UPnP reading, but the ports service mapped the port",
       [&](Json& s) {
         // The same opened port as in the carrier NAT case, with the opposite result: here the
         // router's outer address is merely unknown, so the mapped port counts as a possible way
         // in.
         free_blocked(s);
         s["upnp_diagnose"] = "no_upnp_could_not_read_wan";
         s["upnp"] = Json{{"router", true}, {"opened", {"51999/UDP"}}};
       },
       "info"},
      {"blocked classification but a public address on this host",
       [&](Json& s) {
         free_blocked(s);
         s["no_nat"] = true;
       },
       "info"},
      {"free plan, every other blocked classification",
       [&](Json& s) {
         free_blocked(s);
         s["upnp_diagnose"] = "upnp_ok_but_port_refused";
       },
       "alert"},
      {"free plan on a router that lets clients in",
       [](Json& s) {
         // No port was opened and no router was found, but the diagnosis is not one of the
         // blocking ones, so the plan's limit is only mentioned and not raised as an alert.
         s["plan_no_relay"] = true;
         s["upnp_diagnose"] = "public_ip_on_router";
         s["upnp"] = Json{{"router", false}};
       },
       "info"},
      {"plan with relay", [&](Json& s) { free_blocked(s); s["plan_no_relay"] = false; }, "none"},
      {"plan not known yet: the banner stays as it was",
       [&](Json& s) {
         // This expects "none" because the case before it, the plan with relay, left the banner
         // hidden. An unknown plan changes nothing, so the outcome depends on the order; moved
         // behind an alert, this case would expect "alert".
         free_blocked(s);
         s["plan_known"] = false;
       },
       "none"},
  };
  auto p = panel();
  // Counts requests for the plans page over all cases. It is cleared after each click, so every
  // alert case expects exactly one.
  QSignalSpy plans(p.get(), &ServerPanel::plans_requested);
  for (const Case& c : cases) {
    PanelFacts facts = serving();
    c.edit(facts.status);
    p->show_facts(facts);
    PlanBanner* banner = p->plan_banner();
    EXPECT_EQ(banner->isVisible(), c.mode != "none") << c.name;
    if (c.mode == "alert") {
      // Worded for what the plan lacks here: the relay, and why this connection needs it.
      const std::string reason =
          facts.status["upnp_diagnose"] == "router_wan_private_or_cgnat" ? "main.reason_cgnat" : "main.reason_upnp_no_port";
      EXPECT_EQ(banner->text()->text(), tr_("main.plan_blocked", {{"reason", t(reason)}})) << c.name;
      EXPECT_TRUE(banner->button()->isVisible()) << c.name;
      EXPECT_EQ(banner->button()->text(), tr_("main.plan_see_plans")) << c.name;
    } else if (c.mode == "info") {
      EXPECT_EQ(banner->text()->text(), tr_("main.plan_free_note")) << c.name;
      EXPECT_FALSE(banner->button()->isVisible()) << c.name;
    }
    // The exact bytes of the file, key order and lack of spaces included. If the way it is written
    // changes, this string has to change with it.
    std::string expected = R"({"email":"ana@example.com","banner":")" + c.mode.toStdString() + R"("})";
    EXPECT_EQ(read_file(banner_file()).value_or("<none>"), expected) << c.name;
    if (c.mode == "alert") {
      banner->button()->click();
      EXPECT_EQ(plans.count(), 1) << c.name;
      plans.clear();
    }
  }
}

// Checks the memory from the reading side: a file is laid out first, a new panel restores it
// without having seen any facts, and everything that is not a known mode for this very account
// leaves the banner hidden.
TEST_F(ServerPanelTest, RememberedBannerIsShownBeforeAnyStatusOnlyForTheSameAccount) {
  struct Case {
    std::string name;
    std::string file;  // empty: no file
    QString shown;     // "alert", "info" or "none"
  };
  const std::vector<Case> cases = {
      {"alert of this account", "{\n  \"email\": \"ana@example.com\",\n  \"banner\": \"alert\"\n}\n", "alert"},
      {"info of this account", R"({"email":"ana@example.com","banner":"info"})", "info"},
      {"alert of another account", R"({"email":"bea@example.com","banner":"alert"})", "none"},
      {"none remembered", R"({"email":"ana@example.com","banner":"none"})", "none"},
      {"unknown mode", R"({"email":"ana@example.com","banner":"panic"})", "none"},
      {"not an object", R"(["ana@example.com","alert"])", "none"},
      {"broken", R"({"email":"ana@example.com","banner":"al)", "none"},
      {"no file", "", "none"},
  };
  for (const Case& c : cases) {
    // The data folder is shared by all cases of this test, so the previous file must go first, or
    // the case without a file would read it.
    std::filesystem::remove(banner_file());
    if (!c.file.empty()) write_file_atomic(banner_file(), c.file);
    // A new panel per case, since the banner of a reused one could still be visible from the case
    // before.
    auto p = panel();
    p->restore_banner();
    EXPECT_EQ(p->plan_banner()->isVisible(), c.shown != "none") << c.name;
    if (c.shown == "alert") {
      EXPECT_TRUE(p->plan_banner()->button()->isVisible()) << c.name;
    }
    if (c.shown == "info") {
      EXPECT_FALSE(p->plan_banner()->button()->isVisible()) << c.name;
    }
    // Restoring reads; it never rewrites the memory.
    EXPECT_EQ(read_file(banner_file()).value_or(""), c.file) << c.name;
  }

  // The restored alert stays until the agent knows the plan.
  write_file_atomic(banner_file(), R"({"email":"ana@example.com","banner":"alert"})");
  auto p = panel();
  p->restore_banner();
  PanelFacts facts = serving();
  // A status from an agent that has only just started: it runs but does not know the plan. The
  // panel must not take the missing plan fields as "no limits" and drop the restored alert.
  facts.status = Json{{"running", true}, {"plan_known", false}};
  p->show_facts(facts);
  EXPECT_TRUE(p->plan_banner()->button()->isVisible());
  // Now the plan is known and has a relay, so the banner goes away and the memory is overwritten
  // with "none"; the next start would not show an alert that no longer applies.
  facts.status = linked_status();
  p->show_facts(facts);
  EXPECT_FALSE(p->plan_banner()->isVisible());
  EXPECT_EQ(read_file(banner_file()).value_or(""), R"({"email":"ana@example.com","banner":"none"})");
}

TEST_F(ServerPanelTest, PlanBannerNeverSqueezesTheClientList) {
  auto p = panel();
  PanelFacts facts = serving();
  facts.status["plan_no_relay"] = true;
  facts.status["upnp_diagnose"] = "router_wan_private_or_cgnat";
  facts.status["upnp"] = Json{{"router", false}};
  facts.clients = clients(3);
  p->show_facts(facts);
  ASSERT_TRUE(p->plan_banner()->isVisible());
  // Asks for less height than the panel allows. Qt holds a resize to the widget's minimum size, so
  // the checks below run at the tightest layout a user can reach.
  p->resize(ServerPanel::MIN_WIDTH, 100);  // as small as the window lets it be
  QApplication::processEvents();
  EXPECT_GE(p->height(), ServerPanel::MIN_HEIGHT);
  // Every block of the panel (banner, hero, clients card, log) keeps the room its content needs.
  for (QWidget* block : p->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Hidden blocks take no part in the layout, so their height says nothing about squeezing.
    if (!block->isVisible()) continue;
    EXPECT_GE(block->height(), block->minimumSizeHint().height()) << block->objectName().toStdString();
  }
  EXPECT_GE(p->clients_stack()->height(), 88);
}

// ---- network link capsule ----

TEST_F(ServerPanelTest, WifiLinkIsAmberAdviceLoggedOncePerWindow) {
  auto p = panel();
  PanelFacts facts = serving();
  // linked_status() carries an empty link object, which counts as no link known.
  p->show_facts(facts);
  EXPECT_FALSE(p->pill_link()->isVisible()) << "no link known: no capsule";

  // Label and interface differ so that the test can tell which one is used: the label "wlan0" must
  // win over "wlp2s0". The link further down has no label and falls back to its interface.
  facts.status["link"] = Json{{"label", "wlan0"}, {"interface", "wlp2s0"}, {"kind", "wifi"}, {"speed_mbps", 150}};
  // Refreshes repeat with the same facts, and each one sees the Wi-Fi link again; only the first
  // may write the advice to the log.
  for (int i = 0; i < 3; ++i) p->show_facts(facts);
  EXPECT_TRUE(p->pill_link()->isVisible());
  EXPECT_EQ(p->pill_link()->text()->text(), tr_("main.pill_link_speed", {{"iface", "wlan0"}, {"speed", "150"}}));
  EXPECT_EQ(p->pill_link()->tone(), "warn");
  EXPECT_EQ(p->pill_link()->toolTip(), tr_("main.link_tip_wifi"));
  const QString advice = tr_("main.log_wifi_advice", {{"iface", "wlan0"}});
  EXPECT_EQ(log_lines(*p).filter(advice).size(), 1);

  // Wired, no label, speed as a float: the interface and a whole number.
  facts.status["link"] = Json{{"interface", "eth0"}, {"kind", "ethernet"}, {"speed_mbps", 1000.0}};
  p->show_facts(facts);
  EXPECT_EQ(p->pill_link()->text()->text(), tr_("main.pill_link_speed", {{"iface", "eth0"}, {"speed", "1000"}}));
  EXPECT_EQ(p->pill_link()->tone(), "ok");
  EXPECT_EQ(p->pill_link()->toolTip(), tr_("main.link_tip_wired"));
  // With no speed the capsule shows the bare interface name, without an empty or zero speed behind
  // it.
  facts.status["link"] = Json{{"interface", "eth0"}};
  p->show_facts(facts);
  EXPECT_EQ(p->pill_link()->text()->text(), "eth0");

  // Back on Wi-Fi: the advice is not repeated in this window.
  facts.status["link"] = Json{{"label", "wlan0"}, {"kind", "wifi"}};
  p->show_facts(facts);
  EXPECT_EQ(log_lines(*p).filter(advice).size(), 1);
}

// ---- busy and configuring ----

TEST_F(ServerPanelTest, BusyPresentationHoldsOverRefreshesUntilItEnds) {
  auto p = panel();
  PanelFacts stopped = serving();
  stopped.running = false;
  p->show_facts(stopped);

  p->set_busy(true);
  // The presentation of a start in progress. It is checked again after each refresh, because facts
  // that arrive meanwhile must not put the ordinary state back or enable a button while the
  // operation is still running.
  auto expect_starting = [&](const char* where) {
    EXPECT_EQ(p->hero_title()->text(), tr_("main.state_connecting")) << where;
    EXPECT_TRUE(p->hero_sub()->isVisible()) << where;
    EXPECT_EQ(p->hero_sub()->text(), tr_("main.state_connecting_sub")) << where;
    EXPECT_FALSE(p->start_button()->isEnabled()) << where;
    EXPECT_FALSE(p->stop_button()->isEnabled()) << where;
    EXPECT_TRUE(p->start_spinner()->running()) << where;
    EXPECT_FALSE(p->stop_spinner()->running()) << where;
  };
  expect_starting("set busy");
  p->show_facts(stopped);
  expect_starting("after a refresh");
  PanelFacts up = serving();
  // Even facts that say the tunnel is already up do not end the busy state; only set_busy(false)
  // does.
  p->show_facts(up);
  expect_starting("after a refresh that sees the tunnel up");

  // No facts are shown after this call, yet the hero must read "running": the panel keeps the
  // facts received while busy and falls back to the latest, `up`, and not to the `stopped` it had
  // when the operation began.
  p->set_busy(false);
  EXPECT_EQ(p->hero_title()->text(), tr_("main.state_running"));
  EXPECT_FALSE(p->hero_sub()->isVisible());
  EXPECT_FALSE(p->start_button()->isEnabled());
  EXPECT_TRUE(p->stop_button()->isEnabled());
  EXPECT_FALSE(p->start_spinner()->running());

  // The second argument makes it a stop: the other spinner turns and the subtitle is hidden. Both
  // buttons are locked in either direction.
  p->set_busy(true, true);
  auto expect_stopping = [&](const char* where) {
    EXPECT_EQ(p->hero_title()->text(), tr_("main.state_stopping")) << where;
    EXPECT_FALSE(p->hero_sub()->isVisible()) << where;
    EXPECT_FALSE(p->start_button()->isEnabled()) << where;
    EXPECT_FALSE(p->stop_button()->isEnabled()) << where;
    EXPECT_TRUE(p->stop_spinner()->running()) << where;
    EXPECT_FALSE(p->start_spinner()->running()) << where;
  };
  expect_stopping("set busy stopping");
  p->show_facts(stopped);
  expect_stopping("after a refresh");
  // A language change while busy keeps the busy texts, in the new language.
  i18n::set_language("es", false);
  // The helper calls tr_() when it runs, not when it is defined, so from here on it expects the
  // Spanish texts. The facts passed in say "stopped", and the busy title must still win over them.
  p->retranslate(stopped);
  expect_stopping("after a language change");

  p->set_busy(false);
  EXPECT_EQ(p->hero_title()->text(), tr_("main.state_stopped"));
  EXPECT_TRUE(p->start_button()->isEnabled());
  EXPECT_FALSE(p->stop_button()->isEnabled());
  EXPECT_FALSE(p->stop_spinner()->running());
}

TEST_F(ServerPanelTest, LeaveButtonsLockWhileConfiguringAndSayWhy) {
  auto p = panel();
  p->show_facts(serving());
  // The buttons that would take the user away from this server while it is being set up. They are
  // locked and unlocked as a group, apart from start and stop.
  const std::vector<QPushButton*> leave = {p->reconnect_button(), p->unlink_button(), p->logout_button()};

  p->set_leave_buttons(false);
  EXPECT_TRUE(p->configuring());
  for (QPushButton* b : leave) {
    EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(b->cursor().shape(), Qt::ForbiddenCursor) << b->text().toStdString();
    EXPECT_EQ(b->toolTip(), tr_("main.busy_configuring")) << b->text().toStdString();
  }
  // Only one of the two can be enabled for a given state, here stop, so the check accepts either
  // instead of depending on which one it is.
  EXPECT_TRUE(p->start_button()->isEnabled() || p->stop_button()->isEnabled()) << "start and stop are not leave buttons";

  p->set_leave_buttons(true);
  EXPECT_FALSE(p->configuring());
  for (QPushButton* b : leave) {
    EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << b->text().toStdString();
  }
  // Unlocking must undo the "configuring" tooltip on all three, but not by blanking them all: two
  // go back to empty, while unlink gets its own text again.
  EXPECT_EQ(p->reconnect_button()->toolTip(), "");
  EXPECT_EQ(p->logout_button()->toolTip(), "");
  EXPECT_EQ(p->unlink_button()->toolTip(), tr_("main.unlink_tip")) << "unlocking keeps unlink's own explanation";
}

// ---- switch, log, texts, tray ----

TEST_F(ServerPanelTest, AutostartSwitchSetFromTheSystemIsSilentAndTheUsersFlipIsReported) {
  auto p = panel();
  QSignalSpy toggled(p.get(), &ServerPanel::autostart_toggled);
  // The first argument is the state, the second whether this system supports starting at boot. The
  // signal must stay silent here, or reading the system's setting would be taken for a request to
  // change it.
  p->set_autostart(true, true);
  EXPECT_TRUE(p->autostart_switch()->isChecked());
  EXPECT_EQ(toggled.count(), 0);
  QTest::mouseClick(p->autostart_switch(), Qt::LeftButton);
  ASSERT_EQ(toggled.count(), 1);
  // The switch was on, so the user's click turns it off, and the signal carries the new state and
  // not the old one.
  EXPECT_FALSE(toggled.at(0).at(0).toBool());

  p->set_autostart(false, false);  // start at boot unsupported here
  EXPECT_FALSE(p->autostart_switch()->isEnabled());
  // Qt does not deliver clicks to a disabled widget, so the count must stay at the 1 from the
  // earlier flip.
  QTest::mouseClick(p->autostart_switch(), Qt::LeftButton);
  EXPECT_EQ(toggled.count(), 1);
}

TEST_F(ServerPanelTest, LogLinesAreTimedAndPlainAndTheLogCanBeFolded) {
  auto p = panel();
  p->log("first");
  p->log("<b>second</b> & more");
  QStringList lines = log_lines(*p);
  ASSERT_EQ(lines.size(), 2);
  // Matches a 24-hour time in brackets, a space and the message. The hour's alternatives take up
  // the first group, so the message is group 2: "[09:05:07] first" gives "first".
  QRegularExpression timed(R"(^\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] (.*)$)");
  auto match = timed.match(lines[0]);
  ASSERT_TRUE(match.hasMatch()) << lines[0].toStdString();
  EXPECT_EQ(match.captured(2), "first");
  match = timed.match(lines[1]);
  ASSERT_TRUE(match.hasMatch()) << lines[1].toStdString();
  EXPECT_EQ(match.captured(2), "<b>second</b> & more") << "text from outside is shown as it is, never as markup";

  EXPECT_TRUE(p->log_view()->isVisible());
  p->log_button()->click();
  EXPECT_FALSE(p->log_view()->isVisible());
  p->log_button()->click();
  EXPECT_TRUE(p->log_view()->isVisible());
}

// Works at the level of wrapped lines, since one logged entry can cover several. After each change
// of size or content the log must stand at its end and have no line crossing its upper edge.
TEST_F(ServerPanelTest, AnOverflowingLogNeverShowsItsTopLineCutInHalf) {
  // Lines written before the panel is first shown (as at start-up), some long enough to wrap.
  auto p = std::make_unique<ServerPanel>(ANA, data_.path());
  ActivityLog* log = p->log_view();
  for (int i = 0; i < 30; ++i) {
    QString line = QString("line %1").arg(i);
    // Every fourth entry is made long enough to wrap, which varies the block heights and keeps the
    // top edge from meeting a line boundary just because all entries are equally high.
    if (i % 4 == 3) line += QString(" long enough to wrap across the whole width of the log,").repeated(4);
    p->log(line);
  }
  // Lines straddling the top edge of what the log shows.
  auto cut_lines = [log] {
    const int top = log->verticalScrollBar()->value();
    QAbstractTextDocumentLayout* layout = log->document()->documentLayout();
    int cut = 0;
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
      const qreal block_top = layout->blockBoundingRect(block).top();
      for (int i = 0; i < block.layout()->lineCount(); ++i) {
        const QTextLine line = block.layout()->lineAt(i);
        // A line's y is relative to its own block, so the block's top is added to get document
        // coordinates, the same ones the scroll bar's value is in.
        const qreal start = block_top + line.y();
        // A line is cut when it starts above the edge and ends below it. With the edge at 100, a
        // line from 90 to 106 counts, one from 84 to 100 does not. The half pixel on each side
        // absorbs fractional line positions.
        if (start < top - 0.5 && start + line.height() > top + 0.5) ++cut;
      }
    }
    return cut;
  };
  // Size and show come after the logging, which is why this test does not use panel(): that helper
  // shows the panel before a line could be written.
  p->resize(ServerPanel::MIN_WIDTH, 1000);
  p->show();
  QApplication::processEvents();
  // If all lines fitted, no line could be cut and the checks below would pass without testing
  // anything.
  ASSERT_GT(log->verticalScrollBar()->value(), 0) << "the log overflows and shows its end";
  EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
  EXPECT_EQ(cut_lines(), 0) << "when first shown";
  // Heights the window may give the log at other scales and fonts, and widths that rewrap it.
  for (int height : {96, 103, 117, ServerPanel::LOG_HEIGHT, 141, 158}) {
    SCOPED_TRACE(height);
    log->setFixedHeight(height);
    // The width changes along with the height, so the long entries wrap at other places and the
    // total height of the text changes too.
    p->resize(ServerPanel::MIN_WIDTH + height, 1000);
    QApplication::processEvents();
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum()) << "the end stays in view";
    EXPECT_EQ(cut_lines(), 0) << "after a resize";
    // Each round adds a line, so the following heights are also tried with a different amount of
    // text.
    p->log("one more");
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum()) << "a new line shows the end";
    EXPECT_EQ(cut_lines(), 0) << "after a new line";
  }
}

TEST_F(ServerPanelTest, LanguageFromTheHeaderRewritesFixedAndStateTexts) {
  auto p = panel();
  PanelFacts facts = serving();
  facts.running = false;
  facts.clients = clients(1, 1);
  p->show_facts(facts);
  // Kept to show at the end that the text really changed; comparing with tr_() alone would also
  // pass if both languages gave the same string.
  const QString english_start = p->start_button()->text();

  QSignalSpy changed(p.get(), &ServerPanel::language_changed);
  QAction* spanish = nullptr;
  for (QAction* a : p->language_button()->menu()->actions())
    if (a->text() == "Español") spanish = a;
  ASSERT_NE(spanish, nullptr);
  // Triggers the menu entry as a user would. The test itself never calls retranslate() or
  // show_facts() afterwards and the spy only records, so the panel has to rewrite all its texts on
  // its own, including those that depend on the facts.
  spanish->trigger();
  ASSERT_EQ(changed.count(), 1);
  ASSERT_EQ(i18n::current_language(), "es");
  EXPECT_EQ(p->language_button()->text(), "ES");
  EXPECT_EQ(p->windowTitle(), tr_("main.window_title"));
  EXPECT_EQ(p->start_button()->text(), tr_("main.start"));
  EXPECT_EQ(p->hero_title()->text(), tr_("main.state_stopped"));
  EXPECT_EQ(p->tile_port()->label()->text(), tr_("main.tile_port"));
  EXPECT_EQ(p->tile_port()->detail()->text(), tr_("main.port_open"));
  // Headers, cells and tiles are checked separately because some texts are fixed and others are
  // derived from the facts; a rewrite of one kind alone would leave the panel in two languages.
  EXPECT_EQ(p->clients_table()->horizontalHeaderItem(3)->text(), tr_("main.col_last"));
  EXPECT_EQ(p->clients_table()->item(0, 1)->text(), tr_("main.client_connected"));
  EXPECT_EQ(p->log_button()->text(), tr_("main.log_title"));
  EXPECT_EQ(p->autostart_switch()->toolTip(), tr_("main.autostart_tip"));
  EXPECT_NE(p->start_button()->text(), english_start);

  // The empty message reads as one line of text.
  auto labels = p->clients_stack()->widget(0)->findChildren<QLabel*>();
  bool found = false;
  for (QLabel* l : labels) {
    // The translation has a line break in it, which the label must show as a space. The page is
    // not the one on screen, since there is a client, but it has to be translated all the same.
    if (l->text() == tr_("main.clients_empty_sub").replace('\n', ' ')) found = true;
    EXPECT_FALSE(l->text().contains('\n')) << l->text().toStdString();
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerPanelTest, TrayMenuOpensOrQuitsInTheCurrentLanguage) {
  // The menu comes without an owner, so the test takes it over and deletes it.
  std::unique_ptr<QMenu> menu(make_tray_menu());
  QList<QAction*> actions = menu->actions();
  // Open, a separator and quit, in this order; the checks below go by position.
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->objectName(), "trayOpen");
  EXPECT_EQ(actions[0]->text(), tr_("main.tray_open"));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->objectName(), "trayQuit");
  EXPECT_EQ(actions[2]->text(), tr_("main.tray_quit"));

  i18n::set_language("de", false);
  // Rewrites the existing actions instead of building new ones: the list taken before the change
  // still points to them and must show the new texts.
  retranslate_tray_menu(menu.get());
  EXPECT_EQ(actions[0]->text(), tr_("main.tray_open"));
  EXPECT_EQ(actions[2]->text(), tr_("main.tray_quit"));
  EXPECT_NE(actions[2]->text(), "Quit");
}

}  // namespace
}  // namespace veltra::ui
