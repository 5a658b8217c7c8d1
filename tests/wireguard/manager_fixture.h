#pragma once
// Shared set-up of the server manager tests: a private data directory and
// config.ini, a PATH holding only the tools a test puts there, the fake
// process runner, rights granted, and a small English catalogue so that the
// messages show their variables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/process_runner.h"
#include "config.h"
#include "fake_process_runner.h"
#include "i18n.h"
#include "temp_dir.h"
#include "wireguard/manager.h"

namespace veltra::testing {

inline const char* TEST_CATALOGUE = R"({"wg": {
  "action_start": "starting", "action_stop": "stopping", "action_forward": "forwarding",
  "admin_required": "Rights needed for {action}",
  "not_installed": "not installed", "no_config": "no config", "not_active": "not active",
  "start_failed": "start failed: {error}", "stop_failed": "stop failed: {error}",
  "unsupported_os": "unsupported", "install_hint_linux": "apt install wireguard",
  "warn_ipforward": "no ip_forward", "warn_sysctl_persist": "no sysctl file", "warn_iptables": "no iptables",
  "warn_no_lan_iface": "no lan", "warn_masquerade": "no nat on {iface}",
  "warn_forward_iface_name": "no forwarding on {iface}", "warn_nat": "netnat: {error}",
  "warn_pf_anchor": "anchor: {error}", "warn_pf_load": "pf load: {error}"}})";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : bin_(dir_ / "bin"), path_env_("PATH", bin_.c_str()), scoped_(fake_) {
    std::filesystem::create_directories(bin_);
    dir_.write("i18n/en.json", TEST_CATALOGUE);
    i18n::reset_for_testing(dir_ / "i18n");
  }
  ~ManagerTest() override { i18n::reset_for_testing(); }

  // An executable file of that name in the test's PATH.
  void tool(const std::string& name) {
    auto p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // config.ini with the data directory below the test's folder, plus `ini`.
  Config config(const std::string& ini = "") {
    return Config(dir_.write("config.ini", "[agent]\ndata_dir = " + data_dir().string() + "\n" + ini));
  }
  std::filesystem::path data_dir() const { return dir_ / "data"; }

  TempDir dir_;
  std::filesystem::path bin_;
  ScopedEnv path_env_;
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_;
};

// The message of the WireGuardError that `f` throws, or "" when none (other errors pass).
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const WireGuardError& e) {
    return e.what();
  }
  return "";
}

}  // namespace veltra::testing
