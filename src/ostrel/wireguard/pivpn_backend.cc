#include <algorithm>

#include "base/files.h"
#include "base/platform.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel::wireguard {

namespace {

// Client names reach pivpn's command line and the one-line input files it
// reads: a leading "-" would be taken as an option and a line break would
// split the name, so both are refused like any other invalid name.
void check_pivpn_name(const std::string& name) {
  bool bad = !name.empty() && name[0] == '-';
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) throw _invalid_name_error(name);
}

}  // namespace

namespace {
// pivpn makes keys and a QR code on small boards: slow, but never minutes on end.
constexpr double PIVPN_TIMEOUT_SECONDS = 300;
constexpr double STATUS_TIMEOUT_SECONDS = 30;

// "/home/orangepi/configs/" and "/home/orangepi/./configs" are the same folder
// as "/home/orangepi/configs": without the trailing separator, the folder
// above it is the home where pivpn reads its input files.
fs::path normalised_dir(const fs::path& dir) {
  fs::path p = dir.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}
}  // namespace

PiVPNBackend::PiVPNBackend(Settings settings)
    : settings_(std::move(settings)),
      configs_dir_(normalised_dir(settings_.configs_dir())),
      home_(configs_dir_.parent_path()),
      interface_(settings_.wg_interface()) {}

veltra::RunResult PiVPNBackend::run_strict(const veltra::Argv& argv) const {
  auto r = veltra::process_runner().run(argv, veltra::RunOptions{.timeout = PIVPN_TIMEOUT_SECONDS});
  if (!r.ok()) {
    std::string words;
    for (const auto& a : argv) words += (words.empty() ? "" : " ") + a;
    throw WireGuardError(words + " fallo (" + std::to_string(r.exit_code) +
                         "): " + veltra::trim(r.err.empty() ? r.out : r.err));
  }
  return r;
}

fs::path PiVPNBackend::client_conf_path(const std::string& name) const {
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) throw _invalid_name_error(name);
  return veltra::join_os(configs_dir_, name + ".conf");
}

ClientRecord PiVPNBackend::add_client(const std::string& name, int days) {
  fs::path conf_path = client_conf_path(name);
  check_pivpn_name(name);
  veltra::write_file_atomic(home_ / "name", name + "\n");
  veltra::write_file_atomic(home_ / "days", std::to_string(days) + "\n");
  run_strict({"sudo", "pivpn", "wg", "add"});
  ClientRecord record;
  record.name = name;
  record.created = _today();
  record.expires = _add_days(record.created, days);
  record.conf_path = conf_path;
  return record;
}

bool PiVPNBackend::remove_client(const std::string& name) {
  client_conf_path(name);
  check_pivpn_name(name);
  run_strict({"sudo", "pivpn", "wg", "-r", "-y", name});
  drop_pin(name);
  return true;
}

std::vector<std::string> PiVPNBackend::list_clients() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(configs_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".conf") == 0) names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

veltra::Json PiVPNBackend::connected_clients() {
  return veltra::process_runner().run({"sudo", "pivpn", "wg", "-c"}, veltra::RunOptions{.timeout = STATUS_TIMEOUT_SECONDS}).out;
}

bool PiVPNBackend::is_running() {
  try {
    return veltra::process_runner().run({"wg", "show", interface_}, veltra::RunOptions{.timeout = STATUS_TIMEOUT_SECONDS}).ok();
  } catch (const veltra::ProcessError&) {
    return false;
  }
}

}  // namespace ostrel::wireguard
