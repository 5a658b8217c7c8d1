/*
 * Holds the server steps shared by the platforms: checking rights, writing the configuration file,
 * reading its key and networks back, and switching IPv6. WireGuardManager() picks the subclass for
 * the running system, which supplies parts such as is_running() and _interface_extras(). The
 * configuration file is the shared state: the public key is derived from its PrivateKey line at
 * each request, not stored. Unmet conditions are thrown as WireGuardError with a translated text.
 */
#include "wireguard/manager.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "i18n.h"
#include "ostrel/netaddr.h"
#include "ostrel/config.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "platform_utils.h"
#include "wireguard/linux_manager.h"
#include "wireguard/mac_manager.h"
#include "wireguard/windows_manager.h"

VELTRA_LOGGER(lc_wg, "wgmanager")

namespace veltra {

std::string server_config_text(const std::string& private_key, const std::string& address, int listen_port,
                               const std::vector<std::string>& extras) {
  std::string text = "[Interface]\nPrivateKey = " + private_key + "\nAddress = " + address +
                     "\nListenPort = " + std::to_string(listen_port) + "\n";
  // The extras belong to [Interface], as LinuxManager's PostUp and PostDown lines do, so they must
  // come before any [Peer] block.
  for (const auto& line : extras) text += line + "\n";
  text +=
      "\n# Los bloques [Peer] los anade el agente Veltra cuando creas\n"
      "# clientes desde Veltra o la app m\xC3\xB3vil.\n";
  return text;
}

BaseManager::BaseManager(const Config& config)
    : admin_check([] { return is_admin(); }),
      config_(config),
      data_dir_(config.data_dir()),
      interface_name_(config.interface_name()),
      config_path_(config.server_conf_path()) {
  // The name becomes a file name, a systemd unit, a service name and an
  // argument of wg, iptables and PowerShell: only plain interface names.
  const size_t longest = is_windows() ? 32 : 15;
  // Outside Windows the limit is 15 because a Linux interface name has 16 bytes, counting the
  // closing zero.
  if (!ostrel::valid_interface_name(interface_name_, longest)) {
    log_error(lc_wg(), "Nombre de interfaz no valido en la configuracion: '%s'", interface_name_);
    throw WireGuardError(t("wg.invalid_interface", {{"name", interface_name_}, {"max", std::to_string(longest)}}));
  }
}

void BaseManager::require_admin(const std::string& action_key) const {
  if (!admin_check()) throw WireGuardError(t("wg.admin_required", {{"action", t(action_key)}}));
}

// The first unmet condition is the one thrown, so missing rights are reported before a missing
// installation or file. False means the tunnel is already up and the caller has nothing to start.
bool BaseManager::needs_start() {
  require_admin(ACTION_START);
  if (!is_installed()) throw WireGuardError(t("wg.not_installed"));
  if (!server_config_exists()) throw WireGuardError(t("wg.no_config"));
  return !is_running();
}

bool BaseManager::server_config_exists() const {
  std::error_code ec;
  return fs::exists(config_path_, ec);
}

void BaseManager::ensure_data_dir() const {
  std::error_code ec;
  // An existing directory keeps its permissions; only one created here is restricted.
  if (fs::exists(data_dir_, ec)) return;
  fs::create_directories(data_dir_);
  restrict_dir_to_admins(data_dir_);
}

// Returns the server's public key, kept or new. Without `force`, an existing file keeps its key
// and only the IPv6 setting is applied, but a file with no PrivateKey line is replaced. The
// replacement starts without [Peer] blocks.
std::string BaseManager::create_server_config(bool force) {
  ensure_data_dir();
  if (server_config_exists() && !force) {
    // New keys would cut off every client already made.
    if (auto key = get_server_public_key()) {
      apply_ipv6_setting();
      return *key;
    }
  }
  auto [private_key, public_key] = ostrel::wireguard::generate_keypair();
  // Atomic and 0600 from the start: the private key is never readable by others.
  write_private_file(config_path_,
                     server_config_text(private_key, config_.server_address(), config_.listen_port(),
                                        _interface_extras()));
  log_info(lc_wg(), "Configuracion del servidor creada en %s", config_path_.string());
  // Must follow the write, since it edits the file just made. Its result is ignored, so a failed
  // IPv6 edit does not undo the creation.
  apply_ipv6_setting();
  return public_key;
}

// False means that the backend returned false or threw; a std::exception is logged here and goes
// no further.
bool BaseManager::apply_ipv6_setting() {
  // The agent's own backend, so that the edit waits for (and is never lost
  // beside) a client being added at the same moment.
  try {
    ostrel::wireguard::NativeBackend backend{ostrel::Settings(config_.agent_overrides())};
    if (!backend.aplicar_ipv6(config_.ipv6(), ipv6_hooks())) return false;
  } catch (const std::exception& e) {
    log_warning(lc_wg(), "No se pudo aplicar ipv6 = %s a %s: %s", config_.ipv6() ? "on" : "off",
                config_path_.string(), e.what());
    return false;
  }
  log_info(lc_wg(), "IPv6 %s en %s", config_.ipv6() ? "activado" : "desactivado", config_path_.string());
  return true;
}

// Reads the file rather than the ipv6 setting, so the answer follows what the server file holds
// now.
std::optional<std::string> BaseManager::vpn_network6() const {
  auto text = read_file(config_path_);
  if (!text) return std::nullopt;
  auto net = ostrel::wireguard::server_ipv6(ostrel::wireguard::parse(*text));
  if (!net) return std::nullopt;
  return ostrel::wireguard::ipv6_network_text(*net);
}

// Works from the key, so the network is still known once the file has no IPv6 address;
// LinuxManager needs it then to remove old rules.
std::optional<std::string> BaseManager::own_network6() const {
  try {
    auto key = get_server_public_key();
    if (!key) return std::nullopt;
    return ostrel::wireguard::ipv6_network_text(ostrel::wireguard::ula_network(*key));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> BaseManager::get_server_public_key() const {
  auto content = read_file(config_path_);
  if (!content) return std::nullopt;
  std::istringstream lines(*content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string s = trim(line);
    // Ten characters is the length of "privatekey"; shorter lines simply fail to match.
    std::string head = s.substr(0, 10);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head != "privatekey") continue;
    // Splits at the first '=' only, so the base64 padding stays: "PrivateKey = abc=" gives "abc=".
    size_t eq = s.find('=');
    std::string key = eq == std::string::npos ? std::string() : trim(std::string_view(s).substr(eq + 1));
    return ostrel::wireguard::public_from_private(key);
  }
  return std::nullopt;
}

std::string BaseManager::vpn_network() const {
  std::string address = config_.server_address();
  // When no network can be worked out, the configured address is returned unchanged.
  return ostrel::network_of(address).value_or(address);
}

std::string BaseManager::command_error(const std::string& err, const std::string& out) {
  // Standard output is the fallback for a command that fails with nothing but blanks on its error
  // stream.
  std::string e = trim(err);
  return e.empty() ? trim(out) : e;
}

void BaseManager::fail_with_output(const std::string& key, const std::string& err, const std::string& out) {
  throw WireGuardError(t(key, {{"error", command_error(err, out)}}));
}

std::unique_ptr<BaseManager> WireGuardManager(const Config& config) {
  switch (current_os()) {
    case Os::Windows: return std::make_unique<WindowsManager>(config);
    case Os::Mac: return std::make_unique<MacManager>(config);
    case Os::Linux: return std::make_unique<LinuxManager>(config);
    case Os::Other: break;
  }
  throw WireGuardError(t("wg.unsupported_os"));
}

}  // namespace veltra
