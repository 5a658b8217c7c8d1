#pragma once
// What every window test on LAN host A starts from: the home LAN, the
// backend simulator with Ana's account, this machine's data folder and
// device id, and the application's config.ini naming a WireGuard interface of
// the test's own, which wg-quick brings up with wireguard-go (no kernel module
// here); start at boot writes to scratch files. Tearing down stops that
// server and takes the rest away; a test's own windows and processes go first,
// in its TearDown, before it calls this one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "autostart.h"
#include "backend_sim.h"
#include "base/files.h"
#include "base/log.h"
#include "config.h"
#include "home_lan.h"
#include "i18n.h"
#include "temp_dir.h"
#include "wireguard/manager.h"

namespace veltra::testing {

class HomeLanWindowTest : public ::testing::Test {
 public:
  static constexpr char ANA[] = "ana@example.com";
  static constexpr int PORT = 51820;

 protected:
  struct Machine {
    std::string password;       // Ana's
    std::string device;         // this machine's device id
    std::string iface_prefix;   // of the server's interface name
    std::string endpoint_host;  // where clients reach the server
    std::string config_ini;     // relative to the scratch folder
    std::string extra_ini;      // ends config.ini
  };
  explicit HomeLanWindowTest(Machine machine) : machine_(std::move(machine)) {}

  void SetUp() override {
    if (std::string reason = HomeLan::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    i18n::reset_for_testing();
    i18n::set_language("en", false);
    lan_ = std::make_unique<HomeLan>(dir_);
    ASSERT_EQ(lan_->error(), "");

    sim_ = std::make_unique<BackendSim>();
    sim_->add_account({{"email", ANA}, {"password", machine_.password}, {"vpn_name", "Casa"}});
    write_file_atomic(data() / "device_id", machine_.device);

    setenv("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go", 1);
    iface_ = unique_name(machine_.iface_prefix);
    dir_.write(machine_.config_ini, "[backend]\nbase_url = " + sim_->url() + "\n[agent]\ndata_dir = " +
                                        data().string() + "\n[wireguard]\ninterface_name = " + iface_ +
                                        "\nlisten_port = " + std::to_string(PORT) +
                                        "\nendpoint_host = " + machine_.endpoint_host + "\nclient_dns = \n" +
                                        HomeLan::network_ini() + machine_.extra_ini);
    config_ = std::make_unique<Config>(dir_ / machine_.config_ini);
    setup_logging(data());
    autostart::_set_files_for_testing(dir_ / "veltra-agent.service", dir_ / "net.veltra.agent.plist");
  }

  void TearDown() override {
    if (config_ && lan_) {
      std::unique_ptr<BaseManager> wg = WireGuardManager(*config_);
      if (wg->is_running()) wg->stop_server();
    }
    autostart::_set_files_for_testing({}, {});
    unsetenv("WG_QUICK_USERSPACE_IMPLEMENTATION");
    sim_.reset();
    lan_.reset();
    i18n::reset_for_testing();
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::string log() const { return read_file(data() / LOG_FILE_NAME).value_or(""); }

  const Machine machine_;
  TempDir dir_;
  std::unique_ptr<HomeLan> lan_;
  std::unique_ptr<BackendSim> sim_;
  std::unique_ptr<Config> config_;
  std::string iface_;
};

}  // namespace veltra::testing
