// The shipped catalogues: every language has a text for every key the
// application uses, with exactly the variables the callers pass.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "i18n.h"
#include "test_paths.h"

namespace veltra {
namespace {

// Holds a hand-kept table of dotted lookup keys and their variable names, and tests the JSON
// catalogues under assets/i18n against it in two ways. One test reads the files directly: flatten
// turns each nested catalogue into dotted keys, placeholders extracts the names in each text, and
// both are compared with the table and with English. The other goes through set_language and t, as
// a caller would, with a made-up value for each variable. The direct reading matters because t
// falls back to other languages and can hide a gap in one catalogue.
struct KeySpec {
  // Path of a string leaf, such as "main.lan_ready". A counted text has one row per form, so
  // main.tile_clients_detail takes three rows, ending in .zero, .one and .other, and each language
  // must supply all three.
  std::string key;
  // Names without their braces. A set ignores order and repetition, so a translation may move a
  // placeholder or use it twice, but may not drop, rename or add one.
  std::set<std::string> variables;
};

// Every key the application looks up, with the variables its callers supply.
const std::vector<KeySpec> KEYS = {
    {"agent.client_conf_unreadable", {"name"}},
    {"agent.clients_new_keys", {}},
    {"agent.connecting", {"host"}},
    {"agent.direct_active", {}},
    {"agent.firewall_already", {"port", "proto"}},
    {"agent.firewall_error", {"error"}},
    {"agent.firewall_failed", {"error", "port", "proto"}},
    {"agent.firewall_inactive", {"port", "proto"}},
    {"agent.firewall_none", {"port", "proto"}},
    {"agent.firewall_opened", {"backend", "port", "proto"}},
    {"agent.net_cgnat", {"port"}},
    {"agent.net_no_nat", {"port"}},
    {"agent.net_no_upnp", {"port"}},
    {"agent.net_no_upnp_relay", {"port"}},
    {"agent.net_public_router", {"port"}},
    {"agent.net_upnp_no_port", {"port"}},
    {"agent.net_wan_diff", {"port"}},
    {"agent.no_upnp_config", {}},
    {"agent.plan_changed", {"plan"}},
    {"agent.ports_released", {"ports"}},
    {"agent.ports_saved", {}},
    {"agent.relay_active", {"endpoint"}},
    {"agent.relay_not_in_plan", {}},
    {"agent.shut_down", {}},
    {"agent.step_clients", {}},
    {"agent.step_network", {}},
    {"agent.step_relay", {}},
    {"agent.step_router", {}},
    {"agent.upnp_not_needed", {}},
    {"agent.upnp_started", {"interval"}},
    {"app.config_error", {"file", "key", "range", "value"}},
    {"app.name", {}},
    {"auth.bad_credentials", {}},
    {"auth.cannot_complete", {"code", "what"}},
    {"auth.connection_error", {}},
    {"auth.hardware_server", {}},
    {"auth.in_use", {}},
    {"auth.inactive", {}},
    {"auth.invalid_json", {}},
    {"auth.login_first", {}},
    {"auth.missing_field", {"key"}},
    {"auth.network_error", {"error"}},
    {"auth.no_veltra", {}},
    {"auth.no_token", {}},
    {"auth.other_device", {}},
    {"auth.rejected", {"code"}},
    {"auth.rejected_action", {"code", "what"}},
    {"auth.saved_session_expired", {}},
    {"auth.server_error", {"code"}},
    {"auth.session_expired", {}},
    {"auth.timeout", {}},
    {"auth.tls_error", {}},
    {"auth.unknown_state", {"state"}},
    {"auth.what_provisioning", {}},
    {"auth.what_register", {}},
    {"auth.what_relay", {}},
    {"auth.what_relay_off", {}},
    {"auth.what_release", {}},
    {"auth.what_unlink", {}},
    {"common.cancel", {}},
    {"common.close", {}},
    {"common.no", {}},
    {"common.never", {}},
    {"common.yes", {}},
    {"login.button", {}},
    {"login.connecting", {}},
    {"login.email_hint", {}},
    {"login.email_label", {}},
    {"login.forgot", {}},
    {"login.headline", {}},
    {"login.hide_password", {}},
    {"login.missing_fields", {}},
    {"login.no_account", {}},
    {"login.password_hint", {}},
    {"login.password_label", {}},
    {"login.remember", {}},
    {"login.remember_tip", {}},
    {"login.show_password", {}},
    {"login.subtitle", {}},
    {"login.unexpected", {"error"}},
    {"login.window_title", {}},
    {"main.autostart", {}},
    {"main.autostart_error", {"error"}},
    {"main.autostart_off", {}},
    {"main.autostart_on", {}},
    {"main.autostart_tip", {}},
    {"main.badge_link", {}},
    {"main.badge_nolink", {}},
    {"main.badge_wg", {}},
    {"main.busy_configuring", {}},
    {"main.cannot_connect_title", {}},
    {"main.cannot_start_title", {}},
    {"main.cannot_stop_title", {}},
    {"main.cannot_unlink_title", {}},
    {"main.client_connected", {}},
    {"main.client_disconnected", {}},
    {"main.clients_empty_sub", {}},
    {"main.clients_empty_title", {}},
    {"main.clients_hint", {}},
    {"main.clients_title", {}},
    {"main.col_ip", {}},
    {"main.col_last", {}},
    {"main.col_name", {}},
    {"main.col_state", {}},
    {"main.ip_cgnat", {}},
    {"main.ip_direct", {}},
    {"main.ip_local", {"ip"}},
    {"main.ip_relay", {"name"}},
    {"main.lan_missing", {"what"}},
    {"main.lan_part_lan_forwarding", {}},
    {"main.lan_part_nat", {}},
    {"main.lan_part_tunnel_forwarding", {}},
    {"main.lan_ready", {"iface"}},
    {"main.lan_unknown", {"error"}},
    {"main.link_connected", {}},
    {"main.link_connected_detail", {}},
    {"main.link_connecting", {}},
    {"main.link_connecting_detail", {}},
    {"main.link_stopped", {}},
    {"main.link_stopped_detail", {}},
    {"main.link_tip_wifi", {}},
    {"main.link_tip_wired", {}},
    {"main.log_autostart_off", {}},
    {"main.log_checking_network", {}},
    {"main.log_error", {"text"}},
    {"main.log_installed_elsewhere", {"label", "last"}},
    {"main.log_move_cancelled", {}},
    {"main.log_moved", {}},
    {"main.log_not_started", {}},
    {"main.log_prepare_error", {"error"}},
    {"main.log_register_cancelled", {}},
    {"main.log_registered", {}},
    {"main.log_registering", {}},
    {"main.log_replaced", {"device"}},
    {"main.log_requesting", {}},
    {"main.log_server_generated", {"key"}},
    {"main.log_server_loaded", {"key"}},
    {"main.log_server_of", {"email", "vpn"}},
    {"main.log_session_refresh_failed", {}},
    {"main.log_started", {}},
    {"main.log_stopped", {}},
    {"main.log_title", {}},
    {"main.log_unknown_state", {"state"}},
    {"main.log_unlink_error", {"error"}},
    {"main.log_unlinked", {}},
    {"main.log_unlinked_elsewhere", {}},
    {"main.log_warning", {"text"}},
    {"main.log_wg_missing", {"hint"}},
    {"main.log_wifi_advice", {"iface"}},
    {"main.logout", {}},
    {"main.logout_text", {}},
    {"main.logout_text_not_linked", {}},
    {"main.logout_title", {}},
    {"main.move_button", {}},
    {"main.move_info.zero", {}},
    {"main.move_info.one", {}},
    {"main.move_info.other", {"clients"}},
    {"main.move_text", {"label", "last", "vpn"}},
    {"main.move_title", {}},
    {"main.noadmin_text", {"hint"}},
    {"main.noadmin_title", {}},
    {"main.pill_link_speed", {"iface", "speed"}},
    {"main.pill_port", {"port"}},
    {"main.plan_blocked", {"reason"}},
    {"main.plan_free_note", {}},
    {"main.plan_see_plans", {}},
    {"main.qr_action", {}},
    {"main.qr_close", {}},
    {"main.qr_hint", {}},
    {"main.qr_remade", {"date", "name"}},
    {"main.client_pinned_tip", {}},
    {"main.state_linking", {}},
    {"main.state_not_server", {}},
    {"main.state_not_server_sub", {"email"}},
    {"main.make_server", {}},
    {"main.log_stopped_unused", {}},
    {"main.state_unreachable_sub", {"reason"}},
    {"main.reason_cgnat", {}},
    {"main.reason_no_upnp", {}},
    {"main.reason_wan_diff", {}},
    {"main.reason_upnp_no_port", {}},
    {"main.reason_blocked", {}},
    {"main.port_unreachable", {}},
    {"main.qr_not_client", {"name"}},
    {"main.qr_save", {}},
    {"main.qr_save_error", {"error"}},
    {"main.qr_save_title", {}},
    {"main.qr_saved", {"path"}},
    {"main.qr_too_large", {"name"}},
    {"main.qr_window_title", {}},
    {"main.port_checking", {}},
    {"main.port_not_serving", {}},
    {"main.port_closed", {}},
    {"main.port_disabled", {}},
    {"main.port_error", {"error"}},
    {"main.port_needs_relay", {}},
    {"main.port_no_nat", {}},
    {"main.port_no_upnp", {}},
    {"main.port_no_upnp_relay", {}},
    {"main.port_open", {}},
    {"main.reconnect", {}},
    {"main.register_text", {"vpn"}},
    {"main.register_title", {}},
    {"main.relay_connecting", {}},
    {"main.relay_open", {}},
    {"main.relay_reserved", {}},
    {"main.start", {}},
    {"main.state_connecting", {}},
    {"main.state_connecting_sub", {}},
    {"main.state_missing", {}},
    {"main.state_running", {}},
    {"main.state_running_relay", {}},
    {"main.state_stopped", {}},
    {"main.state_stopped_sub", {}},
    {"main.state_stopping", {}},
    {"main.state_unconfigured", {}},
    {"main.state_unconfigured_sub", {}},
    {"main.state_waiting", {}},
    {"main.state_waiting_sub", {}},
    {"main.stop", {}},
    {"main.tile_clients", {}},
    {"main.tile_clients_detail.zero", {}},
    {"main.tile_clients_detail.one", {"total"}},
    {"main.tile_clients_detail.other", {"total"}},
    {"main.tile_ip", {}},
    {"main.tile_link", {}},
    {"main.tile_port", {}},
    {"main.tray_open", {}},
    {"main.tray_quit", {}},
    {"main.tray_running_text", {}},
    {"main.tray_running_title", {}},
    {"main.unlink", {}},
    {"main.unlink_text", {}},
    {"main.unlink_tip", {}},
    {"main.unlink_title", {}},
    {"main.window_title", {}},
    {"platform.elevation_linux", {}},
    {"platform.elevation_macos", {}},
    {"platform.elevation_windows", {}},
    {"splash.title", {}},
    {"verify.check", {}},
    {"verify.checking", {}},
    {"verify.not_yet", {}},
    {"verify.resend", {}},
    {"verify.send_error", {}},
    {"verify.sending", {}},
    {"verify.sent", {}},
    {"verify.text", {}},
    {"verify.title", {}},
    {"wg.action_forward", {}},
    {"wg.action_start", {}},
    {"wg.action_stop", {}},
    {"wg.admin_required", {"action"}},
    {"wg.install_hint_linux", {}},
    {"wg.install_hint_macos", {}},
    {"wg.install_hint_windows", {}},
    {"wg.invalid_interface", {"max", "name"}},
    {"wg.no_config", {}},
    {"wg.not_active", {}},
    {"wg.not_installed", {}},
    {"wg.start_failed", {"error"}},
    {"wg.stop_failed", {"error"}},
    {"wg.unsupported_os", {}},
    {"wg.warn_forward_iface_name", {"iface"}},
    {"wg.warn_ipforward", {}},
    {"wg.warn_iptables", {}},
    {"wg.warn_masquerade", {"iface"}},
    {"wg.warn_nat", {"error"}},
    {"wg.warn_no_lan_iface", {}},
    {"wg.warn_pf_anchor", {"error"}},
    {"wg.warn_pf_load", {"error"}},
    {"wg.warn_sysctl_persist", {}},
};

// Both catalogue tests take the directory from here: one joins file names to it, the other hands
// it to reset_for_testing, so they examine the same files.
std::filesystem::path shipped_dir() { return std::filesystem::path(veltra::testing::source_dir()) / "assets" / "i18n"; }

// Placeholders of a text as the formatter sees them ("{{" is a literal brace).
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> names;
  // Escaped pairs must go first, or "{{literal}}" would be read as a placeholder. Working from the
  // left, "{{{key}}}" loses its first two and last two braces that pair up and leaves "{key}", so
  // the inner name still counts, while "{{key}}" leaves plain "key" and counts as nothing.
  std::string stripped = std::regex_replace(text, std::regex(R"(\{\{|\}\})"), "");
  // Whatever stands between single braces counts as a name, format suffix included: "{port:>5}"
  // yields "port:>5", which equals no variable in the table and fails the comparison. An unpaired
  // brace yields no name here; the leftover-brace check in the lookup test catches it.
  std::regex re(R"(\{([^{}]*)\})");
  // The iterator refers into stripped and re, so both have to be named objects that outlive the
  // loop. Group 1 is the name without its braces.
  for (std::sregex_iterator it(stripped.begin(), stripped.end(), re), end; it != end; ++it)
    names.insert((*it)[1]);
  return names;
}

// All dotted keys of a catalogue that lead to strings, and any non-string leaves.
void flatten(const Json& node, const std::string& prefix, std::map<std::string, std::string>& out,
             std::vector<std::string>& odd) {
  // The recursion adds to the same out and odd throughout, so the caller passes empty containers
  // to get one catalogue's content. An empty object adds nothing to either; a key it should have
  // held shows up later as missing.
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The root comes in with an empty prefix, which must not produce a leading dot. Going down
    // through "main", "tile_clients_detail" and "one" gives "main.tile_clients_detail.one".
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    // Numbers, lists, booleans and null are reported instead of converted, because the lookup does
    // not answer with them.
    if (it->is_object())
      flatten(*it, key, out, odd);
    else if (it->is_string())
      out[key] = it->get<std::string>();
    else
      odd.push_back(key);
  }
}

// Two rows with the same key but different variables could never both match the English text, so
// this check points at the table before the catalogues get the blame.
TEST(Catalogues, KeyListHasNoDuplicates) {
  std::set<std::string> seen;
  // insert reports false in second when the key is already there, so the failure names the
  // repeated key.
  for (const auto& k : KEYS) EXPECT_TRUE(seen.insert(k.key).second) << k.key;
  // Adding or removing a row means changing this total as well. It exposes a row lost by accident,
  // which the duplicate check cannot see.
  EXPECT_EQ(KEYS.size(), 272u);
}

TEST(Catalogues, EveryLanguageHasEveryKeyWithTheSameVariables) {
  // Language code, then dotted key, then text. All files are loaded before any comparison because
  // each language is measured against English, wherever English stands in LANGS.
  std::map<std::string, std::map<std::string, std::string>> texts;
  for (const auto& [code, name] : i18n::LANGS) {
    std::filesystem::path path = shipped_dir() / (code + ".json");
    Json data;
    // An unreadable or invalid file ends the test here; going on would report all of that
    // language's keys as missing.
    ASSERT_NO_THROW(data = Json::parse(read_file_or_throw(path))) << path;
    std::vector<std::string> odd;
    // texts[code] creates the empty map for this language and flatten fills it in place.
    flatten(data, "", texts[code], odd);
    EXPECT_TRUE(odd.empty()) << code << ": non-text value at " << (odd.empty() ? "" : odd.front());
  }
  for (const auto& entry : KEYS) {
    // count looks without inserting. The operator[] on the next line would create an empty text
    // for a missing key, so presence has to be settled first.
    ASSERT_TRUE(texts["en"].count(entry.key)) << "en lacks " << entry.key;
    // This ties the table's variables to the texts. The other languages are compared with English
    // below and so inherit the requirement.
    EXPECT_EQ(placeholders(texts["en"][entry.key]), entry.variables) << "en " << entry.key;
  }
  // English goes through this loop too: its placeholder comparison is then with itself, but the
  // blank-text and unknown-key checks still apply to it.
  for (const auto& [code, name] : i18n::LANGS) {
    for (const auto& entry : KEYS) {
      auto it = texts[code].find(entry.key);
      ASSERT_TRUE(it != texts[code].end()) << code << " lacks " << entry.key;
      // A blank text passes the presence check, so it is tested apart, trimmed so that one made
      // only of spaces fails as well.
      EXPECT_FALSE(trim(it->second).empty()) << code << " " << entry.key;
      EXPECT_EQ(placeholders(it->second), placeholders(texts["en"][entry.key])) << code << " " << entry.key;
    }
    // nothing beyond the list: a stray key is a typo of a real one
    for (const auto& [key, text] : texts[code]) {
      // key is a structured binding, which a C++17 lambda cannot capture by name alone, so the
      // init-capture binds a reference to it.
      bool known = std::any_of(KEYS.begin(), KEYS.end(), [&key = key](const KeySpec& k) { return k.key == key; });
      EXPECT_TRUE(known) << code << " has unknown key " << key;
    }
  }
}

// The loop uses only EXPECT checks, which let the test run on after a failure, so the reset at the
// end is still reached.
TEST(Catalogues, ShippedTextsResolveThroughLookup) {
  i18n::reset_for_testing(shipped_dir());
  for (const auto& [code, name] : i18n::LANGS) {
    // The false argument keeps the choice from being saved as a preference.
    i18n::set_language(code, false);
    for (const auto& entry : KEYS) {
      std::map<std::string, std::string> vars;
      // The variable port gets the value "<port>". The values hold no braces, so a brace found in
      // the result comes from the text itself.
      for (const auto& v : entry.variables) vars[v] = "<" + v + ">";
      std::string text = t(entry.key, vars);
      // t answers with the key itself when no language in the chain has a text, so equality here
      // means the lookup failed.
      EXPECT_NE(text, entry.key) << code;
      // every placeholder was filled, no brace left over
      EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << code << " " << entry.key << ": " << text;
    }
  }
  // Takes the module off the shipped directory and the last language of the loop, so that later
  // tests in the same process do not inherit them.
  i18n::reset_for_testing();
}

}  // namespace
}  // namespace veltra
