// Draws the server panel for scripts/screenshots.sh:
//   veltra-panel-scenes --scene NAME [--lang CODE] --screenshot FILE.png
// NAME: panel-empty, panel-clients, panel-relay, panel-error, panel-configuring,
// panel-relay-refused, panel-not-server, panel-linking, tray-menu, tray-notice,
// register-question, move-question, qr-dialog, qr-dialog-remade or
// qr-dialog-missing. The panel is given sample facts
// (nothing is started, no backend is contacted), shown as a top-level window,
// drawn into FILE.png and closed; tray-menu draws the tray icon's menu,
// tray-notice the notice shown when the window first hides in the tray, the
// two questions the boxes that ask to register this computer or to move the
// server here;
// qr-dialog the QR code of a sample client configuration (made-up keys),
// qr-dialog-missing the dialog for a name that is not a client.
#include <QApplication>
#include <QCommandLineParser>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "i18n.h"
#include "ui/main_window.h"
#include "ui/qr_dialog.h"
#include "ui/server_panel.h"
#include "ui/style.h"

using namespace veltra;

namespace {

Json linked_status() {
  return Json{{"running", true},
              {"status_connected", true},
              {"commands_connected", true},
              {"mode", "direct"},
              {"no_nat", false},
              {"link", {{"label", "eth0"}, {"interface", "eth0"}, {"kind", "wired"}, {"speed_mbps", 1000}}},
              {"relay_online", false},
              {"relay_available", false},
              {"plan_no_relay", false},
              {"plan_known", true},
              {"public_ip", "203.0.113.24"},
              {"local_ip", "192.168.1.40"},
              {"upnp", {{"router", true}, {"opened", {"51820/UDP"}}, {"closed", Json::array()}}},
              {"upnp_error", nullptr},
              {"upnp_diagnose", "public_ip_on_router"},
              {"connected_users", Json::array()}};
}

Json client(const char* name, bool connected, const char* ip, const char* last) {
  return Json{{"name", name}, {"connected", connected}, {"virtual_ip", ip}, {"last_seen", last}};
}

// A phone's configuration as the server writes it; the keys are made up.
constexpr char SAMPLE_CLIENT_CONF[] =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "Address = 10.8.0.3/24\n"
    "DNS = 10.8.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "PresharedKey = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\n"
    "Endpoint = 203.0.113.24:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n";

ui::PanelFacts running_facts() {
  ui::PanelFacts facts;
  facts.installed = true;
  facts.running = true;
  facts.config_exists = true;
  facts.status = linked_status();
  return facts;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addOption(
      {"scene",
       "panel-empty, panel-clients, panel-relay, panel-error, panel-configuring, panel-relay-refused, "
       "panel-not-server, panel-linking, tray-menu, tray-notice, register-question, move-question, qr-dialog, "
       "qr-dialog-remade or qr-dialog-missing",
       "name"});
  parser.addOption({"lang", "language code", "code", "en"});
  parser.addOption({"screenshot", "PNG file to write", "file"});
  parser.process(app);
  if (!parser.isSet("screenshot") || !parser.isSet("scene")) {
    std::fprintf(stderr, "usage: veltra-panel-scenes --scene NAME [--lang CODE] --screenshot FILE.png\n");
    return 2;
  }
  ui::load_fonts();
  app.setStyleSheet(ui::stylesheet());
  i18n::set_language(parser.value("lang").toStdString(), false);
  const QString scene = parser.value("scene");
  auto tr_ = [](const std::string& key, const std::map<std::string, std::string>& variables = {}) {
    return QString::fromStdString(t(key, variables));
  };

  QTemporaryDir data;  // the plan banner's memory goes here, never into a real data folder
  std::unique_ptr<QWidget> window;
  if (scene == "tray-menu") {
    window.reset(ui::make_tray_menu());
  } else if (scene == "tray-notice") {
    auto notice = std::make_unique<ui::TrayNotice>();
    notice->show_notice(tr_("main.tray_running_title"), tr_("main.tray_running_text"), QRect(), 60000);
    window = std::move(notice);
  } else if (scene == "register-question") {
    window = ui::Dialogs::question_box(nullptr, tr_("main.register_title"),
                                       tr_("main.register_text", {{"vpn", "Casa"}}), false);
  } else if (scene == "move-question") {
    const std::map<std::string, std::string> device = {
        {"vpn", "Casa"}, {"label", "Portátil del salón"}, {"last", "2026-12-14 21:40"}};
    window = ui::Dialogs::move_box(nullptr, tr_("main.move_title"), tr_("main.move_text", device),
                                   QString::fromStdString(t_count("main.move_info", 2, {{"clients", "2"}})),
                                   tr_("main.move_button"));
  } else if (scene == "qr-dialog") {
    auto dialog = std::make_unique<ui::QrDialog>(QString::fromUtf8("Móvil de Ana"));
    dialog->show_code(SAMPLE_CLIENT_CONF);
    window = std::move(dialog);
  } else if (scene == "qr-dialog-remade") {
    // A pinned client whose keys had to be made again since its code was shown.
    auto dialog = std::make_unique<ui::QrDialog>(QString::fromUtf8("Móvil de Ana"));
    dialog->show_code(SAMPLE_CLIENT_CONF);
    dialog->show_remade("2026-12-14");
    window = std::move(dialog);
  } else if (scene == "qr-dialog-missing") {
    auto dialog = std::make_unique<ui::QrDialog>("tablet-salon");
    dialog->show_problem(tr_("main.qr_not_client", {{"name", "tablet-salon"}}));
    window = std::move(dialog);
  } else {
    auto panel = std::make_unique<ui::ServerPanel>("ana.garcia@example.com", data.path().toStdString());
    panel->set_autostart(true, true);
    ui::PanelFacts facts = running_facts();
    panel->log(tr_("main.log_server_loaded", {{"key", "q8Xh2mR4tLwZ"}}));
    if (scene == "panel-empty") {
      facts.status["plan_no_relay"] = true;  // free plan on a reachable router: the grey note
      panel->log(tr_("main.log_requesting"));
      panel->log(tr_("main.log_server_of", {{"email", "ana.garcia@example.com"}, {"vpn", "Casa"}}));
      panel->log(tr_("main.log_started"));
      panel->log(tr_("main.lan_ready", {{"iface", "eth0"}}));
    } else if (scene == "panel-clients") {
      facts.clients = Json::array({client("Portátil de Ana", true, "10.8.0.2", "2026-12-15 11:02"),
                                   client("Móvil de Ana", true, "10.8.0.3", "2026-12-15 11:04"),
                                   client("Portátil trabajo", false, "10.8.0.4", "never")});
      facts.status["connected_users"] = Json::array({{{"connected", true}}, {{"connected", true}}});
      panel->log(tr_("main.log_requesting"));
      panel->log(tr_("main.log_server_of", {{"email", "ana.garcia@example.com"}, {"vpn", "Casa"}}));
      panel->log(tr_("main.log_started"));
      panel->log(tr_("main.lan_ready", {{"iface", "eth0"}}));
    } else if (scene == "panel-relay") {
      facts.status["mode"] = "relay";
      facts.status["relay_online"] = true;
      facts.status["relay_available"] = true;
      facts.status["relay_name"] = "Veltra Madrid";
      facts.status["relay_endpoint"] = "relay-mad.example.net:40123";
      facts.status["public_ip"] = "100.72.14.9";
      facts.status["upnp"] = Json{{"router", false}, {"opened", Json::array()}, {"closed", Json::array()}};
      facts.status["upnp_diagnose"] = "no_upnp_could_not_read_wan";
      facts.clients = Json::array({client("Portátil de Ana", true, "10.8.0.2", "2026-12-15 11:02"),
                                   client("Móvil de Ana", false, "10.8.0.3", "2026-12-15 09:17")});
      // A log longer than its box: the top line shows whole.
      panel->log(tr_("main.log_requesting"));
      panel->log(tr_("main.log_server_of", {{"email", "ana.garcia@example.com"}, {"vpn", "Casa"}}));
      panel->log(tr_("agent.ports_saved"));
      panel->log(tr_("agent.firewall_opened", {{"backend", "ufw"}, {"port", "51820"}, {"proto", "udp"}}));
      panel->log(tr_("agent.upnp_started", {{"interval", "120"}}));
      panel->log(tr_("agent.connecting", {{"host", "api.veltra.net"}}));
      panel->log(tr_("main.log_started"));
      panel->log(tr_("main.log_checking_network"));
      panel->log(tr_("agent.net_no_upnp_relay", {{"port", "51820"}}));
      panel->log(tr_("agent.relay_active", {{"endpoint", "relay-mad.example.net:40123"}}));
    } else if (scene == "panel-error") {
      // Free plan behind a carrier NAT whose router refuses UPnP, on Wi-Fi: the alert.
      facts.status["plan_no_relay"] = true;
      facts.status["public_ip"] = "100.72.14.9";
      facts.status["link"] = Json{{"label", "wlan0"}, {"interface", "wlan0"}, {"kind", "wifi"}, {"speed_mbps", 150}};
      facts.status["upnp"] = Json{{"router", true}, {"opened", Json::array()}, {"closed", Json::array()}};
      facts.status["upnp_error"] = "AddPortMapping failed: 718 ConflictInMappingEntry from 192.168.1.1";
      facts.status["upnp_diagnose"] = "router_wan_private_or_cgnat";
      panel->log(tr_("main.log_started"));
      panel->log(tr_("main.log_checking_network"));
    } else if (scene == "panel-relay-refused") {
      // Free plan behind carrier NAT: the backend refused the relay, the server
      // runs directly and nobody can come in from outside.
      facts.status["plan_no_relay"] = true;
      facts.status["relay_refused"] = "El plan no incluye el modo relay.";
      facts.status["public_ip"] = "100.72.14.9";
      facts.status["upnp"] = Json{{"router", true}, {"opened", {"51820/UDP"}}, {"closed", Json::array()}};
      facts.status["upnp_diagnose"] = "router_wan_private_or_cgnat";
      facts.clients = Json::array({client("Móvil de Ana", false, "10.8.0.3", "never")});
      facts.clients[0]["pinned"] = true;
      panel->log(tr_("main.log_started"));
      panel->log(tr_("agent.step_network"));
      panel->log(tr_("agent.net_cgnat", {{"port", "51820"}}));
      panel->log(tr_("agent.relay_not_in_plan"));
    } else if (scene == "panel-not-server") {
      facts.running = false;
      facts.not_server = true;
      facts.status = Json{{"running", false}, {"status_connected", false}, {"commands_connected", false}};
      panel->log(tr_("main.log_requesting"));
      panel->log(tr_("main.log_not_started"));
      panel->log(tr_("main.log_register_cancelled"));
      panel->log(tr_("main.log_stopped_unused"));
    } else if (scene == "panel-linking") {
      facts.status = Json{{"running", false}, {"status_connected", false}, {"commands_connected", false}};
      panel->log(tr_("main.log_registering"));
      panel->log(tr_("agent.step_router"));
      panel->log(tr_("agent.step_network"));
      panel->set_leave_buttons(false);
      panel->set_step(tr_("agent.step_network"));
    } else if (scene == "panel-configuring") {
      facts.running = false;
      facts.status = Json{{"running", false}, {"status_connected", false}, {"commands_connected", false}};
      panel->log(tr_("main.log_requesting"));
      panel->set_leave_buttons(false);
      panel->set_busy(true);
    } else {
      std::fprintf(stderr, "unknown scene: %s\n", scene.toUtf8().constData());
      return 2;
    }
    panel->show_facts(facts);
    panel->adjust_minimum_height();
    panel->resize(panel->minimumSize().expandedTo(panel->sizeHint()));
    window = std::move(panel);
  }

  if (auto* menu = qobject_cast<QMenu*>(window.get())) {
    menu->popup(QPoint(40, 40));
  } else {
    window->show();
  }
  int code = 1;
  // Let the window settle (layout, shadows, fonts, the spinner's first frames) before drawing it.
  QTimer::singleShot(400, [&] {
    code = window->grab().save(parser.value("screenshot")) ? 0 : 1;
    window->close();
    app.quit();
  });
  app.exec();
  return code;
}
