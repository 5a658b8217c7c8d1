#pragma once
// DDNS: keeps a dynv6 host name pointing at the router's WAN address. Every
// 120 seconds it compares the address the name resolves to with the address
// the router reports over UPnP and, when they differ, calls the dynv6 update
// API. Reads its own YAML file (zone, token, ipv4).

#include <filesystem>
#include <string>

#include "ostrel/service.h"

namespace ostrel {

struct DdnsConfig {
  std::string zone;
  std::string token;
  std::string ipv4;
};

// Reads the configuration file. Throws veltra::FileError / veltra::YamlError,
// or std::runtime_error naming a missing key.
DdnsConfig load_ddns_config(const std::filesystem::path& path);
// "<base>/api/update?token=...&zone=...&ipv4=..." (values percent-encoded).
std::string ddns_update_url(const std::string& base_url, const DdnsConfig& config);

// One comparison (and update when needed); never throws.
void ddns_check(const std::string& zone, const std::string& update_url);

// The checks on an event loop: the first at once, each next one `interval` seconds later.
class DdnsService : public AsyncService {
 public:
  static constexpr double CHECK_INTERVAL = 120.0;
  DdnsService(std::string zone, std::string update_url, double interval = CHECK_INTERVAL);
  ~DdnsService() override;

 protected:
  void main(AsyncTask& task) override;

 private:
  void schedule(AsyncTask& task);
  std::string zone_;
  std::string url_;
  double interval_;
};

// The DDNS console command; returns the exit status.
int ddns_command(int argc, const char* const* argv);

}  // namespace ostrel
