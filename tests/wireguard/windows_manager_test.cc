/*
 * Runs WindowsManager against scripted commands, so no real service, registry key or network
 * setting is touched. The manager's command lines reach the fake runner; those that start with
 * powershell go on to FakePowerShell, which records each script and answers from fields the test
 * sets. A test therefore sets the answers first, calls the manager, then compares the recorded
 * commands, the returned values or the text of the error thrown. Program folders lie in the
 * temporary directory, and writing an empty exe there is what makes WireGuard count as installed.
 */
#include "wireguard/windows_manager.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "manager_fixture.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::fail;
using testing::ManagerTest;
using testing::ok;

// PowerShell as the manager sees it: answers chosen by what the script asks.
struct FakePowerShell {
  std::string routes;           // Get-NetRoute lines "<alias>|<metric>"
  std::string interfaces = "";  // Get-NetIPInterface JSON
  // Printed with "\r\n" added in answer to the script that tests for "-ne $null"; "True" makes the
  // NAT count as present.
  std::string nat_exists = "False";
  std::set<std::string> refuse_forwarding;  // aliases whose Set-NetIPInterface fails
  // Any value but 0 makes scripts that create a NetNat fail with that exit code.
  int nat_status = 0;
  // Kept in call order, refused scripts included, so a test can check both what was asked and in
  // which order.
  std::vector<std::string> scripts;

  // The forwarding switches and the NetNat creations asked so far.
  std::vector<std::string> forwarding() const {
    std::vector<std::string> out;
    for (const auto& s : scripts)
      if (s.rfind("Set-NetIPInterface", 0) == 0) out.push_back(s);
    return out;
  }
  std::vector<std::string> nats() const {
    std::vector<std::string> out;
    for (const auto& s : scripts)
      if (s.find("New-NetNat") != std::string::npos) out.push_back(s);
    return out;
  }

  // The first matching substring decides the answer. A script that matches none gets exit code 1,
  // so a changed query shows up as a failure instead of passing unnoticed.
  RunResult operator()(const Argv& argv, const RunOptions&) {
    const std::string& script = argv.back();
    scripts.push_back(script);
    if (script.find("Get-NetRoute") != std::string::npos) return ok(routes);
    if (script.find("Get-NetIPInterface -AddressFamily IPv4 |") != std::string::npos) return ok(interfaces);
    if (script.find("Set-NetIPInterface") != std::string::npos) {
      // Aliases are looked for as plain substrings, so tests give them with their PowerShell
      // quotes: 'Ethernet' in quotes does not also match a longer name that contains it.
      for (const auto& alias : refuse_forwarding)
        if (script.find(alias) != std::string::npos) return fail(1, "No MSFT_NetIPInterface objects found");
      return ok();
    }
    // The padding and the 300 characters let a test see that the error text is trimmed and
    // shortened.
    if (script.find("New-NetNat") != std::string::npos)
      return nat_status ? fail(nat_status, "  " + std::string(300, 'e') + "  ") : ok();
    if (script.find("-ne $null") != std::string::npos) return ok(nat_exists + "\r\n");
    return fail(1, "unexpected script");
  }
};

// Pretends to be Windows throughout: the default route is read the Windows way.
class WindowsManagerTest : public ManagerTest {
 protected:
  // std::ref makes the runner call ps_ itself. With a copy, answers changed later in a test would
  // have no effect and ps_.scripts would stay empty.
  WindowsManagerTest() { fake_.on({"powershell"}, std::ref(ps_)); }
  ScopedOs windows_{Os::Windows};
  // Writes config.ini anew on each call and replaces the rights check and the search folders. The
  // three folders hold nothing at first, so the manager reports "not installed" until the test
  // writes an exe into one of them.
  std::unique_ptr<WindowsManager> manager(const std::string& ini = "") {
    auto m = std::make_unique<WindowsManager>(config(ini));
    m->admin_check = [] { return true; };
    m->program_dirs = {dir_ / "pf" / "WireGuard", dir_ / "pf2" / "WireGuard", dir_ / "pf86" / "WireGuard"};
    return m;
  }
  FakePowerShell ps_;
};

// The folder named by ProgramFiles comes first, followed by the two fixed ones. The inner block
// restores the variable before the second half unsets it, which leaves the fixed folder on C: in
// front.
TEST_F(WindowsManagerTest, ProgramFoldersInSearchOrder) {
  {
    testing::ScopedEnv pf("ProgramFiles", "D:\\Apps");
    EXPECT_EQ(WindowsManager::default_program_dirs(),
              (std::vector<fs::path>{"D:\\Apps\\WireGuard", "C:\\Program Files\\WireGuard",
                                     "C:\\Program Files (x86)\\WireGuard"}));
  }
  testing::ScopedEnv pf("ProgramFiles", nullptr);
  EXPECT_EQ(WindowsManager::default_program_dirs().front(), fs::path("C:\\Program Files\\WireGuard"));
}

// Meets the preconditions of start_server one at a time: without the exe it says "not installed",
// with the exe but no configuration "no config", and with both it runs the commands.
TEST_F(WindowsManagerTest, InstalledOnlyUnderTheX86FolderStartsFromThere) {
  auto m = manager();
  EXPECT_FALSE(m->is_installed());
  EXPECT_EQ(error_of([&] { m->start_server(); }), "not installed");
  EXPECT_EQ(error_of([&] { m->stop_server(); }), "not installed");
  std::string exe = dir_.write("pf86/WireGuard/wireguard.exe", "").string();
  EXPECT_TRUE(m->is_installed());
  EXPECT_EQ(error_of([&] { m->start_server(); }), "no config");
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\n");
  // Forgets the commands recorded so far, so the exact comparison below covers start_server alone.
  fake_.clear();
  m->start_server();
  // The service is queried before the install, because a tunnel that already runs must not be
  // installed again.
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"sc", "query", "WireGuardTunnel$wg-server"},
                                                 {exe, "/installtunnelservice", m->config_path().string()}}));
}

TEST_F(WindowsManagerTest, StartAndStopFailures) {
  auto m = manager();
  std::string exe = dir_.write("pf/WireGuard/wireguard.exe", "").string();
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\n");
  // Here the text is the third argument of fail, in the uninstall below the second; the error
  // message has to carry either one, without its line break.
  fake_.on({exe, "/installtunnelservice"}, fail(1, "", "Tunnel already installed and running\n"));
  EXPECT_EQ(error_of([&] { m->start_server(); }), "start failed: Tunnel already installed and running");
  // A failed uninstall is reported even when the service is gone.
  fake_.on({exe, "/uninstalltunnelservice", "wg-server"}, fail(1, "Tunnel service does not exist\n"));
  EXPECT_EQ(error_of([&] { m->stop_server(); }), "stop failed: Tunnel service does not exist");
}

// The word RUNNING in the output decides, not the success of sc: the stopped service also answers
// with success, yet counts as not running. Error 1060, where the service does not exist, is a
// plain false and no exception.
TEST_F(WindowsManagerTest, RunningOnlyWhenTheServiceRuns) {
  struct Case {
    RunResult sc;
    bool running;
  } cases[] = {
      {ok("SERVICE_NAME: WireGuardTunnel$wg-server\n        STATE              : 4  RUNNING\n"), true},
      {ok("SERVICE_NAME: WireGuardTunnel$wg-server\n        STATE              : 1  STOPPED\n"), false},
      {fail(1060, "", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n"), false},
  };
  auto m = manager();
  for (const auto& c : cases) {
    fake_.on({"sc", "query", "WireGuardTunnel$wg-server"}, c.sc);
    EXPECT_EQ(m->is_running(), c.running) << c.sc.out;
  }
  dir_.write("pf/WireGuard/wireguard.exe", "");
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\n");
  // This shorter rule has to win over the 1060 answer left by the last case, otherwise
  // start_server would go on to install.
  fake_.on({"sc", "query"}, ok("STATE : 4 RUNNING"));
  fake_.clear();
  m->start_server();  // already running: nothing installed
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"sc", "query", "WireGuardTunnel$wg-server"}}));
}

// The status depends on wg.exe alone, as wireguard.exe is never written here. It is found in the
// second folder, and until its "show" call gives output the tunnel is "not active".
TEST_F(WindowsManagerTest, StatusFromWgExe) {
  auto m = manager();
  EXPECT_EQ(m->get_status(), "not installed");
  std::string wg = dir_.write("pf2/WireGuard/wg.exe", "").string();
  EXPECT_EQ(m->get_status(), "not active");
  fake_.on({wg, "show", "wg-server"}, ok("interface: wg-server\r\n"));
  EXPECT_EQ(m->get_status(), "interface: wg-server");
}

TEST_F(WindowsManagerTest, ForwardingOnBothInterfacesAndOneNetNat) {
  // Two default routes: the one with metric 25 is to be used, so Ethernet gets no forwarding. The
  // quotes in its alias must come out doubled, as PowerShell requires inside a single-quoted
  // string.
  ps_.routes = "Wi-Fi 'Home'|25\nEthernet|50\n";
  auto m = manager();
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  // The registry switch for routing comes before any PowerShell script.
  EXPECT_EQ(fake_.commands().front(),
            (Argv{"reg", "add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "/v",
                  "IPEnableRouter", "/t", "REG_DWORD", "/d", "1", "/f"}));
  auto ps = fake_.commands_starting({"powershell", "-NoProfile", "-NonInteractive", "-Command"});
  EXPECT_EQ(ps_.forwarding(),
            (std::vector<std::string>{
                "Set-NetIPInterface -InterfaceAlias 'wg-server' -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop",
                "Set-NetIPInterface -InterfaceAlias 'Wi-Fi ''Home''' -AddressFamily IPv4 -Forwarding Enabled "
                "-ErrorAction Stop"}));
  // The script itself leaves an existing NetNat alone, so a second run adds none.
  EXPECT_EQ(ps_.nats(), (std::vector<std::string>{
                     "$n = Get-NetNat -Name Veltra -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name "
                     "Veltra -InternalIPInterfaceAddressPrefix '10.8.0.0/24' | Out-Null }"}));
}

// Each refused step adds one warning and the next step still runs, so three refusals give three
// warnings in the order of the steps.
TEST_F(WindowsManagerTest, ForwardingProblemsAreWarnings) {
  ps_.routes = "Ethernet|10\n";
  ps_.refuse_forwarding = {"'wg-server'", "'Ethernet'"};
  ps_.nat_status = 1;
  auto warnings = manager()->enable_ip_forwarding();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "no forwarding on wg-server");
  EXPECT_EQ(warnings[1], "no forwarding on Ethernet");
  // The fake sends 2 spaces, 300 letters and 2 spaces. Trimming comes before the cut to 200; the
  // other way round only 198 letters would be left.
  EXPECT_EQ(warnings[2], "netnat: " + std::string(200, 'e'));
  // An address that is no network still cannot leave its quotes.
  ps_.nat_status = 0;
  ps_.scripts.clear();
  manager("[wireguard]\nserver_address = x' ; Remove-Item C:\\ ; '\n")->enable_ip_forwarding();
  // Each quote in the address is doubled: x' becomes x'' and the last one, next to the closing
  // quote, gives three. The whole value thus stays one string. back() relies on the NetNat script
  // being the last one run.
  EXPECT_NE(ps_.scripts.back().find("-InternalIPInterfaceAddressPrefix 'x'' ; Remove-Item C:\\ ; ''' | Out-Null"),
            std::string::npos)
      << ps_.scripts.back();
}

TEST_F(WindowsManagerTest, NoDefaultRouteForwardsTheTunnelAlone) {
  auto m = manager();
  m->enable_ip_forwarding();
  // Each comparison adds 1 when the script starts with the command, so set counts the forwarding
  // switches.
  int set = 0;
  for (const auto& s : ps_.scripts) set += s.rfind("Set-NetIPInterface", 0) == 0;
  EXPECT_EQ(set, 1);
  // A single object and not an array, which is how ConvertTo-Json writes just one item.
  ps_.interfaces = R"({"InterfaceAlias":"wg-server","Forwarding":1})";
  LanAccess s = m->lan_access_status();
  EXPECT_EQ(s.tunnel_forwarding, true);
  // Without a LAN interface the answer is false, while the interface name itself stays unset.
  EXPECT_EQ(s.lan_forwarding, false);
  EXPECT_EQ(s.lan_interface, std::nullopt);
}

// On may arrive as 1, "1", "Enabled" or true, and off as 0 or "Disabled". An interface absent from
// the answer, an empty answer and text that is no JSON all read as off, without an exception.
TEST_F(WindowsManagerTest, LanAccessStatusReadsForwardingInEveryForm) {
  ps_.routes = "Ethernet|10\n";
  struct Case {
    const char* json;
    bool tunnel;
    bool lan;
  } cases[] = {
      {R"([{"InterfaceAlias":"wg-server","Forwarding":1},{"InterfaceAlias":"Ethernet","Forwarding":"Enabled"}])",
       true, true},
      {R"([{"InterfaceAlias":"wg-server","Forwarding":"1"},{"InterfaceAlias":"Ethernet","Forwarding":true}])", true,
       true},
      {R"([{"InterfaceAlias":"wg-server","Forwarding":0},{"InterfaceAlias":"Ethernet","Forwarding":"Disabled"}])",
       false, false},
      {R"({"InterfaceAlias":"Ethernet","Forwarding":1})", false, true},
      {"", false, false},
      {"WARNING: not json", false, false},
  };
  auto m = manager();
  for (const auto& c : cases) {
    ps_.interfaces = c.json;
    LanAccess s = m->lan_access_status();
    EXPECT_EQ(s.tunnel_forwarding, c.tunnel) << c.json;
    EXPECT_EQ(s.lan_forwarding, c.lan) << c.json;
    // The name comes from the routes, so it is known even when the forwarding answer cannot be
    // read.
    EXPECT_EQ(s.lan_interface, "Ethernet");
    EXPECT_EQ(s.nat, false);
  }
  ps_.nat_exists = "True";
  EXPECT_EQ(m->lan_access_status().nat, true);
}

TEST_F(WindowsManagerTest, Ipv6OnForwardsBothInterfacesAndAddsANetNatForTheUniqueLocalNetwork) {
  ps_.routes = "Ethernet|25\n";
  auto m = manager("[wireguard]\nipv6 = on\n");
  // The IPv6 network is derived from this key, so the test computes the expected prefix from the
  // returned value instead of fixing one.
  const std::string key = m->create_server_config();
  const std::string net6 = ostrel::wireguard::ipv6_network_text(ostrel::wireguard::ula_network(key));
  auto server = ostrel::wireguard::parse(read_file(m->config_path()).value());
  EXPECT_EQ(server.get("Address")->rfind("10.8.0.1/24, fd", 0), 0u) << *server.get("Address");
  EXPECT_FALSE(server.get("PostUp"));  // nothing runs with the tunnel on Windows
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  // Both interfaces are switched for IPv4 first, then both again for IPv6.
  EXPECT_EQ(ps_.forwarding(),
            (std::vector<std::string>{
                "Set-NetIPInterface -InterfaceAlias 'wg-server' -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop",
                "Set-NetIPInterface -InterfaceAlias 'Ethernet' -AddressFamily IPv4 -Forwarding Enabled -ErrorAction Stop",
                "Set-NetIPInterface -InterfaceAlias 'wg-server' -AddressFamily IPv6 -Forwarding Enabled -ErrorAction Stop",
                "Set-NetIPInterface -InterfaceAlias 'Ethernet' -AddressFamily IPv6 -Forwarding Enabled -ErrorAction Stop"}));
  auto nat = ps_.nats();
  ASSERT_EQ(nat.size(), 2u);
  // The IPv6 NetNat has a name of its own, so the check for an existing one does not mistake the
  // IPv4 entry for it.
  EXPECT_EQ(nat[1], "$n = Get-NetNat -Name Veltra6 -ErrorAction SilentlyContinue; if (-not $n) { New-NetNat -Name "
                    "Veltra6 -InternalIPInterfaceAddressPrefix '" + net6 + "' | Out-Null }");

  // A refused IPv6 NetNat is a warning like the IPv4 one.
  ps_.nat_status = 1;
  // The fake keeps no NetNat from the first run, so both creations are asked again and refused.
  // Forwarding still succeeds, which leaves exactly two warnings, the second for IPv6.
  auto warnings = m->enable_ip_forwarding();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].rfind("netnat: ", 0), 0u);
}

}  // namespace
}  // namespace veltra
