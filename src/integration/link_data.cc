// The link between this machine and the signed-in account as this machine
// keeps it: the device record, agent.yaml, which local clients belong to the
// account, and the clean-up when the machine is left.
#include <algorithm>
#include <cctype>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "i18n.h"
#include "integration/agent_controller.h"
#include "integration/relay_api.h"
#include "ostrel/agentfiles.h"
#include "ostrel/relay.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/notify_service.h"
#include "ostrel/wireguard/backend.h"
#include "platform_utils.h"

// Keeps the record of which account this machine serves and which local VPN clients belong to it.
// Account checks load the saved credentials and compare normalised e-mails, while client queries
// start from the peer backend's list and pass it through account_client_names. The recorded client
// set and the provisioning record are shared under data_mutex_, and a changed set is written back
// to agent.yaml when a provisioning record is held. An unset client set means nothing is recorded,
// so every local client is listed; an empty set means that none belongs to the account.
VELTRA_LOGGER(lc_link, "agent_controller")

namespace veltra {

namespace fs = std::filesystem;

namespace {

// Gives null both for a missing key and for a value that is not an object, so callers can read
// records of unknown shape without checking first.
Json member(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? Json(nullptr) : *it;
}

bool nonempty_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

std::string text_or(const Json& value, const std::string& fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

Json AgentController::device_info(const std::optional<std::string>& server_public_key) const {
  Json record = ostrel::device_payload(settings_, config_.listen_port(), false, server_public_key);
  record.erase("replace");  // the REST client adds it
  record["platform"] = PLATFORM_NAME();
  return record;
}

// The real client wins over the environment's hook, which is asked only when there is no client;
// with neither, the result is empty and serves_here() is false. The veltra:: prefix is needed
// because the bare name would find this method and not the free function.
std::string AgentController::signed_in_email() const {
  if (auth_) return veltra::signed_in_email(*auth_);
  return env_.signed_in_email ? normalised_email(env_.signed_in_email()) : "";
}

std::string normalised_email(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  std::string out = text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A failed read is logged and then looks the same as having no credentials, so serves_here() and
// linked_to_an_account() answer false instead of throwing.
std::optional<Json> AgentController::saved_credentials() const {
  try {
    return ostrel::load_agent_credentials(settings_);
  } catch (const std::exception& e) {
    log_warning(lc_link(), "no se pudieron leer las credenciales guardadas: %s", e.what());
    return std::nullopt;
  }
}

bool AgentController::serves_here() const {
  std::optional<Json> saved = saved_credentials();
  if (!saved) return false;
  std::string mine = signed_in_email();
  // Without the emptiness test, a signed-out user and a record lacking an e-mail would compare
  // equal, and the machine would count as linked.
  return !mine.empty() && normalised_email(text_or(member(*saved, "email"), "")) == mine;
}

bool AgentController::linked_to_an_account() const {
  std::optional<Json> saved = saved_credentials();
  return saved && !normalised_email(text_or(member(*saved, "email"), "")).empty();
}

std::optional<fs::path> AgentController::save_credentials(const ostrel::Provisioning& provisioning) {
  std::lock_guard lock(data_mutex_);
  return write_credentials(provisioning);
}

// The caller must hold data_mutex_, since account_clients_ is read here. Unusable credentials
// return before anything is written, so an existing agent.yaml stays as it was.
std::optional<fs::path> AgentController::write_credentials(const ostrel::Provisioning& provisioning) {
  if (!provisioning.credentials.usable()) return std::nullopt;
  Json data = ostrel::agent_yaml_fields(provisioning);
  if (account_clients_) {
    Json names = Json::array();
    for (const auto& name : *account_clients_) names.push_back(name);  // a std::set is sorted
    data["clients"] = std::move(names);
  } else {
    // Null keeps "not recorded" apart from the empty array of an account without clients.
    data["clients"] = nullptr;
  }
  try {
    return ostrel::write_agent_yaml(settings_, data);
  } catch (const std::exception& e) {
    log_warning(lc_link(), "no se pudieron guardar las credenciales del agente: %s", e.what());
    return std::nullopt;
  }
}

void AgentController::forget_credentials() {
  // The tunnel object is also the source of the key, owner and configuration paths deleted below.
  // It is brought down before those files go, and a failure there is only logged, so the deletion
  // still takes place.
  ostrel::RelayTunnel tunnel(settings_, backend_.get(), env_.relay_interface);
  try {
    for (const auto& line : tunnel.disable()) log_info(lc_link(), "[relay] %s", line);
  } catch (const std::exception& e) {
    log_warning(lc_link(), "no se pudo bajar el tunel al relay: %s", e.what());
  }
  {
    std::lock_guard lock(data_mutex_);
    // Set to empty and not reset: an unset value would make account_client_names() list every
    // local client.
    account_clients_ = std::set<std::string>();
  }
  // The relay knows a server by its key, not by its account: a key left here
  // would make the next account's server look like this one.
  for (const fs::path& path :
       {ostrel::agent_file(settings_), tunnel.key_path(), tunnel.owner_path(), tunnel.conf_path()}) {
    // A half-written copy left by a power cut holds the same secrets.
    if (!remove_with_temps(path)) log_warning(lc_link(), "no se pudo borrar %s", path.filename().string());
  }
}

Lines AgentController::release_router_ports() {
  fs::path conf = settings_.upnp_conf();
  std::error_code ec;
  // Without a ports file there is nothing to release. The error_code overload keeps a failing file
  // system check from throwing.
  if (!fs::exists(conf, ec)) return {};
  Json result;
  try {
    result = ostrel::release_ports(conf, std::nullopt, nullptr, settings_);
  } catch (const std::exception& e) {
    log_warning(lc_link(), "no se pudieron soltar los puertos del router: %s", e.what());
    return {};
  }
  for (const auto& kept : member(result, "kept"))
    log_info(lc_link(), "puerto del router de otro equipo, no se toca: %s", json_text(kept));
  for (const auto& error : member(result, "errors"))
    log_warning(lc_link(), "al soltar puertos del router: %s", json_text(error));
  Json released = member(result, "released");
  if (!released.is_array() || released.empty()) return {};
  std::string ports;
  // The separator is added only once the text has content, so ports 80 and 443 become "80, 443".
  for (const auto& port : released) ports += (ports.empty() ? "" : ", ") + json_text(port);
  return {t("agent.ports_released", {{"ports", ports}})};
}

// Each removal has its own try, so one failing client does not keep the rest. With three clients
// and one failure the result is 2. A failed listing returns 0 early and leaves the recorded set
// untouched.
int AgentController::forget_clients() {
  std::vector<std::string> names;
  try {
    names = backend_->list_clients();
  } catch (const std::exception& e) {
    log_warning(lc_link(), "no se pudieron listar los clientes: %s", e.what());
    return 0;
  }
  int removed = 0;
  for (const auto& name : names) {
    try {
      if (backend_->remove_client(name)) ++removed;
    } catch (const std::exception& e) {
      log_warning(lc_link(), "no se pudo borrar el cliente %s: %s", name, e.what());
    }
  }
  std::lock_guard lock(data_mutex_);
  account_clients_ = std::set<std::string>();
  // Clearing this makes account_client_names() filter by the now empty set. Left true, a client
  // whose removal failed would be recorded as the account's again at the next listing.
  reconciled_ = false;
  return removed;
}

fs::path AgentController::write_upnp_yaml(const Json& upnp_config) {
  // Checked before any directory or file is touched, so an empty record leaves the existing ports
  // file alone. Errors from creating the directory pass to the caller as they are.
  if (!json_truthy(upnp_config)) throw AgentError(t("agent.no_upnp_config"));
  fs::path path = settings_.upnp_conf();
  fs::create_directories(path.parent_path());
  // A string is taken as finished YAML text and written unchanged; any other value is converted to
  // YAML first.
  if (upnp_config.is_string())
    write_file_atomic(path, upnp_config.get<std::string>());
  else
    write_file_atomic(path, dump_yaml(upnp_config));
  return path;
}

std::optional<std::set<std::string>> AgentController::account_clients() const {
  std::lock_guard lock(data_mutex_);
  return account_clients_;
}

// The caller holds data_mutex_, which is not recursive; that is why this goes to
// write_credentials() and not to save_credentials(), which would lock it again.
void AgentController::record_account_clients(const std::vector<std::string>& names) {
  std::set<std::string> now(names.begin(), names.end());
  // Saves a file write at each listing when nothing changed. An unset record differs even from an
  // empty list, so the first reading is stored in any case.
  if (account_clients_ == now) return;
  account_clients_ = std::move(now);
  // So that a start without a connection next time lists the clients made
  // from the web or the phone during this run.
  if (provisioning_) write_credentials(*provisioning_);
}

// Once reconciled, the local list is the truth and is recorded whole. Before that, a recorded set
// filters it: local a, b, c with a and c recorded gives a, c. With neither, all names are
// returned. The backend is asked before data_mutex_ is taken, so its work does not hold up other
// users of the link data.
std::vector<std::string> AgentController::account_client_names() {
  std::vector<std::string> names = backend_->list_clients();
  std::lock_guard lock(data_mutex_);
  if (reconciled_) {
    record_account_clients(names);
  } else if (account_clients_) {
    std::erase_if(names, [&](const std::string& name) { return !account_clients_->count(name); });
  }
  return names;
}

std::optional<std::string> AgentController::client_config(const std::string& name) {
  const std::vector<std::string> names = account_client_names();
  // The name must match a listed client of the account before a path is built from it.
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  try {
    return read_file_or_throw(backend_->client_conf_path(name));
  } catch (const std::exception& e) {
    // The reason names the path and the system's error, never the content.
    log_warning(lc_link(), "no se pudo leer la configuracion del cliente %s: %s", name, e.what());
    throw AgentError(t("agent.client_conf_unreadable", {{"name", name}}));
  }
}

std::optional<ostrel::wireguard::WireGuardBackend::Pin> AgentController::pin_client(const std::string& name) {
  const std::vector<std::string> names = account_client_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  return backend_->pin(name);
}

// Joins two sources: account_client_names() decides which rows exist and their order, and the live
// status only fills them in. A client without a live entry still gets a row, as not connected and
// with "-" for the last time seen and the address; a live entry for a client outside the account
// is dropped.
Json AgentController::clients() {
  // The peer backend's client list as the background reader last read it
  // (reading the interface here would run the wg tool on the window's
  // thread); before its first reading, the last status message's.
  std::optional<Json> read;
  {
    // Held only for the copy, so link_mutex_ is released before account_client_names() takes
    // data_mutex_.
    std::lock_guard lock(link_mutex_);
    read = live_clients_;
  }
  if (!read)
    if (auto ctx = services_.context())
      read = member(ctx->state_get("last_status").value_or(Json::object()), "connected_users");
  std::map<std::string, Json> live;
  if (read && read->is_array())
    for (const auto& entry : *read)
      if (nonempty_text(member(entry, "Name"))) live[entry["Name"].get<std::string>()] = entry;
  const std::vector<std::string> names = account_client_names();
  Json rows = Json::array();
  for (const auto& name : names) {
    auto it = live.find(name);
    Json entry = it == live.end() ? Json::object() : it->second;
    Json row = Json::object();
    row["name"] = name;
    row["connected"] = json_truthy(member(entry, "connected"));
    row["last_seen"] = text_or(member(entry, "Last Seen"), "-");
    row["virtual_ip"] = text_or(member(entry, "Virtual IP"), "-");
    // The key is left out when there is no IPv6 address, unlike virtual_ip, which falls back to
    // "-".
    if (nonempty_text(member(entry, "Virtual IPv6"))) row["virtual_ip6"] = member(entry, "Virtual IPv6");
    row["pinned"] = backend_->pin_of(name).has_value();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace veltra
