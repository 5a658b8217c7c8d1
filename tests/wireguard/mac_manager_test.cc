/*
 * Checks MacManager on any host by posing as macOS and giving it paths in the test's folder. Tools
 * come from an application bundle or a package folder, both made of empty files, while their
 * commands go to fake_. Starting asks for the state and the default route, writes the NAT rule
 * file, runs wg-quick and leaves a launch daemon for the next boot; stopping removes that daemon.
 * Forwarding goes through pf: an anchor is entered in pf.conf once, and the NAT rules live in
 * pf-nat.conf, which can then be rewritten alone.
 */
#include "wireguard/mac_manager.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "manager_fixture.h"
#include "plist.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::fail;
using testing::ManagerTest;
using testing::ok;

// Pretends to be macOS throughout: the default route is read the macOS way.
class MacManagerTest : public ManagerTest {
 protected:
  // A member, so the pretence starts before the constructor's body and lasts for the whole test.
  ScopedOs mac_{Os::Mac};
  MacManagerTest() {
    // On macOS the interface stands on a line of its own after "interface:", not after the word
    // "dev" as on Linux.
    fake_.on({"route", "-n", "get", "default"},
             ok("   route to: default\ndestination: default\n    gateway: 192.168.1.1\n  interface: en1\n"));
    // The interface is down unless a test says otherwise.
    for (auto wg : {contents() / "Helpers" / "wg", dir_ / "homebrew" / "wg"})
      fake_.on({wg.string(), "show"}, fail(1, "Unable to access interface"));
  }
  // Paths below the test's folder; `bundle` makes an installed application
  // with its own bash and tools.
  MacPaths paths(bool bundle) {
    MacPaths p;
    // Without a bundle only the package folder is left to search, so a test controls which tools
    // exist.
    p.app_dirs = {};
    if (bundle) {
      fs::path contents = dir_ / "Veltra.app" / "Contents";
      for (const char* f : {"Helpers/bash", "Helpers/wg", "Helpers/wireguard-go", "Resources/wireguard/wg-quick"})
        dir_.write(("Veltra.app/Contents/" + std::string(f)), "");
      // Worked out from the program's path as in a real installation, so the order of the tool
      // folders is the product's own.
      p.app_dirs = MacPaths::app_dirs_for(contents / "MacOS" / "Veltra");
    }
    p.package_dirs = {dir_ / "homebrew"};
    p.pf_conf = dir_ / "etc" / "pf.conf";
    p.pf_backup = dir_ / "etc" / "pf.conf.veltra.bak";
    p.launch_daemon = dir_ / "LaunchDaemons" / "net.veltra.wireguard.plist";
    p.run_dir = dir_ / "run";
    return p;
  }
  std::unique_ptr<MacManager> manager(bool bundle, const std::string& ini = "") {
    auto m = std::make_unique<MacManager>(config(ini), paths(bundle));
    m->admin_check = [] { return true; };
    return m;
  }
  fs::path contents() const { return dir_ / "Veltra.app" / "Contents"; }
};

TEST_F(MacManagerTest, ApplicationFoldersOnlyInsideABundle) {
  dir_.write("Veltra.app/Contents/MacOS/Veltra", "");
  EXPECT_EQ(MacPaths::app_dirs_for(contents() / "MacOS" / "Veltra"),
            (std::vector<fs::path>{contents() / "Helpers", contents() / "Resources" / "wireguard"}));
  dir_.write("build/veltra", "");
  // A program outside a bundle has no tool folders of its own, and only the package folders
  // remain.
  EXPECT_EQ(MacPaths::app_dirs_for(dir_ / "build" / "veltra"), std::vector<fs::path>{});
}

TEST_F(MacManagerTest, StartFromTheBundleUsesItsBashAndWritesTheLaunchDaemon) {
  auto m = manager(true);
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\n");
  ASSERT_TRUE(m->is_installed());
  m->start_server();

  // wg-quick is started through the bundle's bash because it needs version 4 or later, and macOS
  // itself comes with version 3.2.
  Argv up{(contents() / "Helpers" / "bash").string(), (contents() / "Resources" / "wireguard" / "wg-quick").string(),
          "up", m->config_path().string()};
  auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 3u);  // wg show, route, wg-quick up
  EXPECT_EQ(calls[0].argv, (Argv{(contents() / "Helpers" / "wg").string(), "show", "wg-server"}));
  EXPECT_EQ(calls[2].argv, up);
  // The bundle's folders come first, so wg-quick finds the wg and wireguard-go that came with the
  // application before others.
  std::string tools = (contents() / "Helpers").string() + ":" + (contents() / "Resources" / "wireguard").string() +
                      ":" + (dir_ / "homebrew").string();
  EXPECT_EQ(calls[2].options.env.at("PATH"), tools + ":" + bin_.string());

  // The parentheses around en1 make pf follow the interface's current address, so the rule still
  // holds after DHCP hands out a new one. PostUp loads this file, so it has to exist before the
  // tunnel comes up.
  EXPECT_EQ(read_file(data_dir() / "pf-nat.conf"), "nat on en1 from 10.8.0.0/24 to any -> (en1)\n");
  Json expected = Json::object();
  expected["Label"] = "net.veltra.wireguard";
  expected["ProgramArguments"] = up;
  // launchd does not pass on a user's PATH, so the daemon gets the tool folders plus fixed system
  // folders instead of the caller's.
  expected["EnvironmentVariables"] = Json{{"PATH", tools + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  expected["RunAtLoad"] = true;
  // wg-quick up ends once the tunnel stands; kept alive, launchd would run it again and again.
  expected["KeepAlive"] = false;
  EXPECT_EQ(read_file(m->paths().launch_daemon), plist_xml(expected));
}

// The tools are checked before the server file: with neither present the error is "not installed",
// and "no config" follows once the three tools exist.
TEST_F(MacManagerTest, StartAndStopFailures) {
  auto m = manager(false);
  EXPECT_EQ(error_of([&] { m->start_server(); }), "not installed");
  for (const char* t : {"wg", "wg-quick", "wireguard-go"}) dir_.write(std::string("homebrew/") + t, "");
  EXPECT_EQ(error_of([&] { m->start_server(); }), "no config");
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\n");
  std::string wg_quick = (dir_ / "homebrew" / "wg-quick").string();
  fake_.on({wg_quick, "up"}, fail(1, "bash: version 3 is too old\n"));
  EXPECT_EQ(error_of([&] { m->start_server(); }), "start failed: bash: version 3 is too old");
  // The daemon is written only after a successful start, so a configuration that failed is not
  // tried again at boot.
  EXPECT_FALSE(fs::exists(m->paths().launch_daemon));

  // Put there by hand to show that stopping removes it even though wg-quick down fails.
  dir_.write("LaunchDaemons/net.veltra.wireguard.plist", "x");
  fake_.on({wg_quick, "down"}, fail(1, "not running"));
  m->stop_server();  // down failed, but the interface is gone
  EXPECT_FALSE(fs::exists(m->paths().launch_daemon));
  fake_.on({(dir_ / "homebrew" / "wg").string(), "show"}, ok("interface: utun4\n"));
  // The interface now answers, so the same failed down becomes an error.
  EXPECT_EQ(error_of([&] { m->stop_server(); }), "stop failed: not running");
}

// macOS tunnel devices are called utun and a number, and wg-quick writes the one it got to a name
// file in the run folder. The manager has to ask wg for that device, not for wg-server.
TEST_F(MacManagerTest, RunningAsksWgForTheUtunDevice) {
  auto m = manager(true);
  std::string wg = (contents() / "Helpers" / "wg").string();
  fake_.on({wg, "show", "utun7"}, ok("interface: utun7\n"));
  EXPECT_FALSE(m->is_running());  // no name file: wg-server itself is asked
  // The newline after the name must be dropped, or the answer set for utun7 would not match.
  dir_.write("run/wg-server.name", "utun7\n");
  EXPECT_TRUE(m->is_running());
  EXPECT_EQ(m->get_status(), "interface: utun7");
}

TEST_F(MacManagerTest, PfAnchorSetUp) {
  // pf wants translation rules ahead of filter rules. The nat-anchor line therefore goes behind
  // the existing nat and rdr anchors, or to the top if there are none, and the anchor line goes to
  // the end. A backup is made only when an existing file is changed.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool backup;
  } cases[] = {
      {"anchors present", "scrub-anchor \"com.apple/*\"\nnat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\n"
                          "anchor \"com.apple/*\"\nload anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\n",
       "scrub-anchor \"com.apple/*\"\nnat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\nnat-anchor \"veltra\"\n"
       "anchor \"com.apple/*\"\nload anchor \"com.apple\" from \"/etc/pf.anchors/com.apple\"\nanchor \"veltra\"\n",
       true},
      {"no anchors", "set skip on lo0\n", "nat-anchor \"veltra\"\nset skip on lo0\nanchor \"veltra\"\n", true},
      {"no pf.conf", std::nullopt, "nat-anchor \"veltra\"\nanchor \"veltra\"\n", false},
      {"already set up", "nat-anchor \"veltra\"\npass all\n", "nat-anchor \"veltra\"\npass all\n", false},
  };
  for (const auto& c : cases) {
    auto m = manager(false);
    // Removes the previous case's backup too, which would otherwise count for this one.
    fs::remove_all(dir_ / "etc");
    if (c.before) dir_.write("etc/pf.conf", *c.before);
    fake_.clear();
    EXPECT_EQ(m->setup_pf_anchor(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(read_file(m->paths().pf_conf), c.after) << c.name;
    EXPECT_EQ(fs::exists(m->paths().pf_backup), c.backup) << c.name;
    if (c.backup) EXPECT_EQ(read_file(m->paths().pf_backup), c.before) << c.name;
    // The order matters: the main file declares the anchor, then the anchor gets its rules, and pf
    // is switched on last.
    EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"/sbin/pfctl", "-f", m->paths().pf_conf.string()},
                                                   {"/sbin/pfctl", "-a", "veltra", "-f",
                                                    (data_dir() / "pf-nat.conf").string()},
                                                   {"/sbin/pfctl", "-E"}}))
        << c.name;
    // Again: no second pair of lines, the first backup kept.
    EXPECT_EQ(m->setup_pf_anchor(), std::vector<std::string>{});
    EXPECT_EQ(read_file(m->paths().pf_conf), c.after) << c.name;
    // A backup taken on the second run would hold the changed file and lose the user's original.
    if (c.backup) EXPECT_EQ(read_file(m->paths().pf_backup), c.before) << c.name;
  }
}

TEST_F(MacManagerTest, PfProblemsAreWarnings) {
  auto m = manager(false);
  dir_.write("etc/pf.conf", "pass all\n");
  fake_.on({"/sbin/pfctl", "-f"}, fail(1, "/etc/pf.conf:3: syntax error\n"));
  fake_.on({"sysctl", "-w"}, fail(1));
  EXPECT_EQ(m->enable_ip_forwarding(),
            (std::vector<std::string>{"no ip_forward", "pf load: /etc/pf.conf:3: syntax error"}));
  // After a failed load the set-up stops, so pf is not switched on with rules that were refused.
  EXPECT_EQ(fake_.commands_starting({"/sbin/pfctl", "-E"}).size(), 0u);

  fs::remove_all(dir_ / "etc");
  // A directory at the file's place fails to be read even for root.
  fs::create_directories(dir_ / "etc" / "pf.conf");  // unreadable as a file
  auto warnings = m->setup_pf_anchor();
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, as the rest is the text of the underlying error.
  EXPECT_EQ(warnings[0].rfind("anchor: ", 0), 0u) << warnings[0];
}

TEST_F(MacManagerTest, DefaultDataDirectoryIsQuotedInPostUp) {
  // A missing ini file leaves the defaults, whose data directory has a space in its path and so
  // needs the quotes. Only texts are built here; nothing is written to that directory.
  MacManager m(Config(dir_ / "absent.ini"), paths(false));
  EXPECT_EQ(m._interface_extras(),
            (std::vector<std::string>{"PostUp = sysctl -q -w net.inet.ip.forwarding=1; /sbin/pfctl -a veltra -f "
                                      "'/Library/Application Support/Veltra/pf-nat.conf' >/dev/null; /sbin/pfctl -E "
                                      ">/dev/null",
                                      "PostDown = /sbin/pfctl -a veltra -F all >/dev/null 2>&1"}));
  LanAccess s = m.lan_access_status();
  // The route still answers en1, yet no LAN interface is reported on macOS.
  EXPECT_FALSE(s.tunnel_forwarding || s.lan_forwarding || s.nat || s.lan_interface);
}

TEST_F(MacManagerTest, Ipv6OnForwardsAndNatsTheUniqueLocalNetworkThroughPf) {
  auto m = manager(false, "[wireguard]\nipv6 = on\n");
  const std::string key = m->create_server_config();
  const std::string net6 = ostrel::wireguard::ipv6_network_text(ostrel::wireguard::ula_network(key));
  auto server = ostrel::wireguard::parse(read_file(m->config_path()).value());
  // The IPv6 switch is appended behind the unchanged IPv4 commands. No second pfctl call is
  // needed, since the one rule file holds both networks.
  EXPECT_EQ(server.get("PostUp"), "sysctl -q -w net.inet.ip.forwarding=1; /sbin/pfctl -a veltra -f " +
                                      (data_dir() / "pf-nat.conf").string() +
                                      " >/dev/null; /sbin/pfctl -E >/dev/null; sysctl -q -w net.inet6.ip6.forwarding=1");
  EXPECT_EQ(server.get("PostDown"), "/sbin/pfctl -a veltra -F all >/dev/null 2>&1");  // the anchor flush takes both
  fake_.clear();
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  EXPECT_EQ(fake_.commands_starting({"sysctl"}),
            (std::vector<Argv>{{"sysctl", "-w", "net.inet.ip.forwarding=1"}, {"sysctl", "-w", "net.inet6.ip6.forwarding=1"}}));
  // The inet6 word limits the second rule to IPv6, where the tunnel's network comes from the
  // server key.
  EXPECT_EQ(read_file(data_dir() / "pf-nat.conf"),
            "nat on en1 from 10.8.0.0/24 to any -> (en1)\nnat on en1 inet6 from " + net6 + " to any -> (en1)\n");

  // Off: back to the IPv4 rule and command only.
  auto off = manager(false);
  // Works on the file the first manager left and takes the IPv6 part out of its hooks.
  off->create_server_config();
  EXPECT_EQ(ostrel::wireguard::parse(read_file(off->config_path()).value()).get("PostUp")->find("inet6"),
            std::string::npos);
  fake_.clear();
  off->enable_ip_forwarding();
  EXPECT_EQ(fake_.commands_starting({"sysctl"}), (std::vector<Argv>{{"sysctl", "-w", "net.inet.ip.forwarding=1"}}));
  // The rule file is written anew on each call, so the IPv6 line disappears with the setting.
  EXPECT_EQ(read_file(data_dir() / "pf-nat.conf"), "nat on en1 from 10.8.0.0/24 to any -> (en1)\n");
}

}  // namespace
}  // namespace veltra
