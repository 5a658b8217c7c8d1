#pragma once
// An in-memory peer backend for the channel tests, keeping the native
// backend's contract (its name rule; a client without its file does not
// pair): clients are names with a key generation; each has a configuration file in the clients folder naming
// its generation, so tests can tell a re-made client from a kept one.

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel::testing {

class FakePeerBackend : public wireguard::WireGuardBackend {
 public:
  explicit FakePeerBackend(std::filesystem::path configs_dir) : dir_(std::move(configs_dir)) {}

  wireguard::ClientRecord add_client(const std::string& name, int days = 365) override {
    std::lock_guard lock(mutex_);
    if (fail_add) throw wireguard::WireGuardError("no se pudo crear");
    if (!wireguard::_valid_client_name(name)) throw wireguard::_invalid_name_error(name);
    if (clients_.count(name)) throw wireguard::WireGuardError("El cliente '" + name + "' ya existe");
    int gen = ++generation_;
    clients_[name] = gen;
    days_[name] = days;
    wireguard::ClientRecord rec;
    rec.name = name;
    rec.address = "10.8.0." + std::to_string(1 + clients_.size());
    addresses_[name] = rec.address;
    rec.conf_path = path_of(name);
    veltra::write_file_atomic(*rec.conf_path, "[Interface]\n# generation " + std::to_string(gen) + "\n");
    return rec;
  }
  bool remove_client(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (fail_remove) throw wireguard::WireGuardError("no se pudo borrar");
    std::error_code ec;
    std::filesystem::remove(path_of(name), ec);
    drop_pin(name);
    return clients_.erase(name) > 0;
  }
  std::filesystem::path client_conf_path(const std::string& name) const override { return path_of(name); }
  std::vector<std::string> list_clients() override {
    std::lock_guard lock(mutex_);
    if (fail_list) throw wireguard::WireGuardError("servidor ilegible");
    std::vector<std::string> out;
    for (const auto& [n, g] : clients_) out.push_back(n);
    return out;
  }
  veltra::Json connected_clients() override {
    if (fail_connected) throw wireguard::WireGuardError("wg show fallo");
    std::lock_guard lock(mutex_);
    veltra::Json out = veltra::Json::array();
    // "Name" and "Virtual IP" as the native backend's status records carry them.
    for (const auto& [n, g] : clients_)
      out.push_back({{"name", n}, {"Name", n}, {"Virtual IP", addresses_[n]}, {"connected", false}});
    return out;
  }
  bool is_running() override {
    if (running_unknown) throw wireguard::WireGuardError("wg no responde");
    return running;
  }
  int asegurar_rutas() override {
    ++routes_checked;
    return 0;
  }
  // As the native backend: a client without its configuration file, or with
  // none at all, does not pair.
  bool conf_hace_pareja(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return clients_.count(name) && std::filesystem::exists(path_of(name)) && !mismatched.count(name);
  }

  int generation_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(name);
    return it == clients_.end() ? 0 : it->second;
  }
  int days_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return days_.count(name) ? days_[name] : 0;
  }

  std::atomic<bool> running{true};
  std::atomic<bool> running_unknown{false};
  std::atomic<bool> fail_add{false}, fail_remove{false}, fail_list{false}, fail_connected{false};
  std::atomic<int> routes_checked{0};
  std::set<std::string> mismatched;

 private:
  std::filesystem::path path_of(const std::string& name) const { return dir_ / (name + ".conf"); }
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, int> clients_;
  std::map<std::string, std::string> addresses_;
  std::map<std::string, int> days_;
  int generation_ = 0;
};

}  // namespace ostrel::testing
