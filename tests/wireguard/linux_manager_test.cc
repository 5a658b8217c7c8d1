/*
 * Runs LinuxManager against scripted command results and real files in a temporary folder, which
 * shows its exact commands, their order and its short error and warning texts without root. fake_
 * matches a command by its first words, and a later answer for the same words replaces the earlier
 * one. Where the firewall's state matters, FakeIptables takes the place of a fixed answer and
 * keeps a rule set, so a second run of the manager meets what the first one left. Tests that go
 * through several states change the answers, or remove a tool from bin_, between calls.
 */
#include "wireguard/linux_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "manager_fixture.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::fail;
using testing::ManagerTest;
using testing::ok;

// iptables as far as the manager sees it: -C answers from the rule set, -A adds.
struct FakeIptables {
  // Rules are kept without their action word, so that -C, -A and -D of one rule share a key: "-t
  // nat -A POSTROUTING ..." is stored as "-t nat POSTROUTING ...".
  std::set<Argv> rules;
  // Counts the successful -A calls, because a set alone would hide a rule added twice.
  int appends = 0;
  std::optional<Argv> refuse;  // -A of this rule fails

  RunResult operator()(const Argv& argv, const RunOptions&) {
    // The program's name is left out, so the same object type can also play ip6tables.
    Argv rule(argv.begin() + 1, argv.end());
    auto action = std::find_if(rule.begin(), rule.end(),
                               [](const std::string& w) { return w == "-C" || w == "-A" || w == "-D"; });
    // A call without one of the three actions fails, and there would be no element to erase below.
    if (action == rule.end()) return fail(2, "unexpected");
    // Copied first, since the erase makes the iterator invalid.
    std::string what = *action;
    rule.erase(action);
    // Status 1 is how iptables says that a rule is absent, which tells the manager to add it.
    if (what == "-C") return rules.count(rule) ? ok() : fail(1, "Bad rule (does a matching rule exist in that chain?).");
    if (what == "-D") return rules.erase(rule) ? ok() : fail(1, "Bad rule");
    if (refuse && *refuse == rule) return fail(1, "iptables: No chain/target/match by that name.");
    ++appends;
    rules.insert(rule);
    return ok();
  }
};

class LinuxManagerTest : public ManagerTest {
 protected:
  LinuxManagerTest() {
    tool("wg");
    tool("wg-quick");
    tool("iptables");
    fake_.on({"ip", "route", "show", "default"}, ok("default via 192.168.1.1 dev enp3s0 proto dhcp metric 100\n"));
    // The interface is down unless a test gives another answer.
    fake_.on({"wg", "show"}, fail(1, "Unable to access interface: No such device"));
  }
  std::unique_ptr<LinuxManager> manager(bool systemd = false, const std::string& ini = "") {
    // Keeps the link, the sysctl file and the sign of a running systemd inside the test's folder,
    // away from the real /etc.
    LinuxPaths paths{dir_ / "etc-wireguard", dir_ / "sysctl.d" / "99-veltra.conf", dir_ / "run-systemd"};
    if (systemd) {
      fs::create_directories(paths.systemd_runtime);
      tool("systemctl");
    } else {
      // A test may build both kinds of manager in turn; a folder left from the first would make
      // the second find systemd.
      fs::remove_all(paths.systemd_runtime);
    }
    auto m = std::make_unique<LinuxManager>(config(ini), paths);
    m->admin_check = [] { return true; };
    return m;
  }
  // The real wg-quick never reads this file, so a bare section is enough to get past the "no
  // config" error.
  void write_server_file(LinuxManager& m) {
    fs::create_directories(data_dir());
    write_file_atomic(m.config_path(), "[Interface]\n");
  }
};

TEST_F(LinuxManagerTest, StartWithSystemdLinksTheFileAndEnablesTheUnit) {
  // Whatever sits at the link's place is replaced: nothing, a stale file, a broken link.
  for (int variant = 0; variant < 3; ++variant) {
    auto m = manager(true);
    write_server_file(*m);
    fs::path link = dir_ / "etc-wireguard" / "wg-server.conf";
    fs::remove_all(dir_ / "etc-wireguard");
    if (variant == 1) dir_.write("etc-wireguard/wg-server.conf", "[Interface]\nPrivateKey = old\n");
    if (variant == 2) {
      fs::create_directories(link.parent_path());
      // A broken link is the awkward case: fs::exists follows it and reports nothing there, yet
      // creating a new link at its place would fail.
      fs::create_symlink(dir_ / "gone.conf", link);
    }
    // Drops the recorded commands but keeps the answers, so the list below holds only this round's
    // calls.
    fake_.clear();
    m->start_server();
    // read_symlink throws on anything but a link, so the test stops here first.
    ASSERT_TRUE(fs::is_symlink(link)) << variant;
    EXPECT_EQ(fs::read_symlink(link), m->config_path());
    // The state is asked before anything is changed. enable --now both starts the unit and brings
    // it back at boot.
    EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"wg", "show", "wg-server"},
                                                   {"systemctl", "enable", "--now", "wg-quick@wg-server"}}));
  }
}

TEST_F(LinuxManagerTest, StartLeavesALinkThatAlreadyLeadsToTheServerFile) {
  auto m = manager(true);
  write_server_file(*m);
  fs::create_directories(dir_ / "etc-wireguard");
  fs::path link = dir_ / "etc-wireguard" / "wg-server.conf";
  fs::create_symlink("../data/wg-server.conf", link);  // relative: not what the manager would write
  m->start_server();
  // Seen from etc-wireguard, the relative path ends at the same server file, so the link is judged
  // by where it leads and not by its text.
  EXPECT_EQ(fs::read_symlink(link), "../data/wg-server.conf");
}

TEST_F(LinuxManagerTest, StartWithoutSystemdRunsWgQuick) {
  // systemctl is installed, but systemd is not the running init system.
  tool("systemctl");
  auto m = manager(false);
  write_server_file(*m);
  m->start_server();
  EXPECT_EQ(fake_.commands(),
            (std::vector<Argv>{{"wg", "show", "wg-server"}, {"wg-quick", "up", m->config_path().string()}}));
  EXPECT_FALSE(fs::exists(dir_ / "etc-wireguard"));
}

// The error carries the trimmed stderr of wg-quick, and its stdout only when stderr is empty.
TEST_F(LinuxManagerTest, StartFailures) {
  auto m = manager();
  EXPECT_EQ(error_of([&] { m->start_server(); }), "no config");
  write_server_file(*m);

  fake_.on({"wg-quick", "up"}, fail(1, "  RTNETLINK answers: Operation not permitted\n", "[#] ip link add"));
  EXPECT_EQ(error_of([&] { m->start_server(); }), "start failed: RTNETLINK answers: Operation not permitted");
  fake_.on({"wg-quick", "up"}, fail(1, "", "only stdout\n"));
  EXPECT_EQ(error_of([&] { m->start_server(); }), "start failed: only stdout");

  // The server file still exists, so this error comes from the missing tool alone.
  fs::remove(bin_ / "wg-quick");
  EXPECT_EQ(error_of([&] { m->start_server(); }), "not installed");
}

TEST_F(LinuxManagerTest, StartIsANoOpWhileRunning) {
  auto m = manager(true);
  write_server_file(*m);
  fake_.on({"wg", "show", "wg-server"}, ok("interface: wg-server\n"));
  m->start_server();
  // The one question is the whole list: a running interface is neither enabled again nor brought
  // up twice.
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"wg", "show", "wg-server"}}));
}

// A failing disable is no error in itself, as the unit may not have been enabled. What decides is
// whether wg show still finds the interface afterwards.
TEST_F(LinuxManagerTest, StopReportsOnlyAnInterfaceThatStaysUp) {
  auto m = manager(true);
  fake_.on({"systemctl", "disable"}, fail(1, "Failed to disable unit"));
  m->stop_server();  // wg show fails: the interface is down, nothing to report
  EXPECT_EQ(fake_.commands_starting({"systemctl"}),
            (std::vector<Argv>{{"systemctl", "disable", "--now", "wg-quick@wg-server"}}));

  fake_.on({"wg", "show", "wg-server"}, ok("interface: wg-server\n"));
  // The interface is still up, so the earlier command's own message becomes the reason.
  EXPECT_EQ(error_of([&] { m->stop_server(); }), "stop failed: Failed to disable unit");

  auto plain = manager(false);
  fake_.clear();
  fake_.on({"wg-quick", "down"}, ok());
  plain->stop_server();
  // After a down that succeeds nothing more is asked: wg show would still answer that the
  // interface is up, yet stopping reports no error.
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{"wg-quick", "down", plain->config_path().string()}}));
}

TEST_F(LinuxManagerTest, RunningAndStatus) {
  auto m = manager();
  EXPECT_FALSE(m->is_running());
  EXPECT_EQ(m->get_status(), "not active");
  fake_.on({"wg", "show", "wg-server"}, ok("interface: wg-server\n  listening port: 51820\n\n"));
  EXPECT_TRUE(m->is_running());
  EXPECT_EQ(m->get_status(), "interface: wg-server\n  listening port: 51820");
  // Without wg the state cannot be asked: is_running() answers false instead of throwing, and the
  // status names the missing tool.
  fs::remove(bin_ / "wg");
  EXPECT_FALSE(m->is_running());
  EXPECT_EQ(m->get_status(), "not installed");
  EXPECT_FALSE(m->is_installed());
}

// The name is the word after "dev" in the first route that is listed, so wlan0 wins over eth1. No
// route, or nothing after "dev", gives nullopt.
TEST_F(LinuxManagerTest, LanInterfaceFromTheDefaultRoute) {
  struct Case {
    const char* output;
    std::optional<std::string> iface;
  } cases[] = {
      {"default via 192.168.1.1 dev enp3s0 proto dhcp src 192.168.1.20 metric 100\n", "enp3s0"},
      {"default dev wlan0 scope link\ndefault via 10.0.0.1 dev eth1\n", "wlan0"},
      {"", std::nullopt},
      {"default via 192.168.1.1 dev\n", std::nullopt},
  };
  auto m = manager();
  for (const auto& c : cases) {
    fake_.on({"ip", "route", "show", "default"}, ok(c.output));
    EXPECT_EQ(m->lan_interface(), c.iface) << c.output;
  }
}

TEST_F(LinuxManagerTest, ForwardingTwiceAddsEachRuleOnce) {
  auto m = manager();
  FakeIptables iptables;
  // Passed by reference, so the rules and counts read below are those the manager's calls changed;
  // a copy would leave this object empty.
  fake_.on({"iptables"}, std::ref(iptables));
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  // Three from the first call and none from the second, whose -C checks find the rules in place.
  EXPECT_EQ(iptables.appends, 3);
  // Traffic from the tunnel may open connections to the LAN, while the way back admits only
  // packets of connections that already exist.
  EXPECT_EQ(iptables.rules,
            (std::set<Argv>{{"-t", "nat", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "enp3s0", "-j", "MASQUERADE"},
                            {"FORWARD", "-i", "wg-server", "-o", "enp3s0", "-j", "ACCEPT"},
                            {"FORWARD", "-i", "enp3s0", "-o", "wg-server", "-m", "conntrack", "--ctstate",
                             "RELATED,ESTABLISHED", "-j", "ACCEPT"}}));
  EXPECT_EQ(fake_.commands_starting({"sysctl"}).front(), (Argv{"sysctl", "-w", "net.ipv4.ip_forward=1"}));
  // sysctl -w lasts until the next boot; this file sets the value again after it.
  EXPECT_EQ(read_file(dir_ / "sysctl.d" / "99-veltra.conf"), "net.ipv4.ip_forward = 1\n");
  EXPECT_EQ(fake_.commands_starting({"iptables", "-t", "nat", "-A"}).front(),
            (Argv{"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", "enp3s0", "-j",
                  "MASQUERADE"}));
}

TEST_F(LinuxManagerTest, ForwardingProblemsAreWarnings) {
  auto m = manager();
  FakeIptables iptables;
  // Given as FakeIptables stores rules, without -A; otherwise it would match nothing.
  iptables.refuse = Argv{"FORWARD", "-i", "wg-server", "-o", "enp3s0", "-j", "ACCEPT"};
  fake_.on({"iptables"}, std::ref(iptables));
  fake_.on({"sysctl", "-w"}, fail(255, "permission denied"));
  // A plain file at the folder's place makes the write fail even for root, whom permission bits
  // would not stop.
  dir_.write("sysctl.d", "a file where the folder should be");
  // The warnings follow the order of the steps. A refused FORWARD rule is reported under the same
  // "no nat" text as a refused NAT rule.
  EXPECT_EQ(m->enable_ip_forwarding(),
            (std::vector<std::string>{"no ip_forward", "no sysctl file", "no nat on enp3s0"}));
  // The rules after the refused one were still attempted.
  EXPECT_EQ(iptables.rules.size(), 2u);

  // Without a default route there is no interface to write rules for, so one "no lan" takes the
  // place of the rule warnings.
  fake_.on({"ip", "route", "show", "default"}, ok(""));
  EXPECT_EQ(m->enable_ip_forwarding(), (std::vector<std::string>{"no ip_forward", "no sysctl file", "no lan"}));

  fs::remove(bin_ / "iptables");
  // The route is still empty here, so a missing iptables is reported ahead of a missing LAN
  // interface.
  EXPECT_EQ(m->enable_ip_forwarding(), (std::vector<std::string>{"no ip_forward", "no sysctl file", "no iptables"}));
}

TEST_F(LinuxManagerTest, LanAccessStatus) {
  auto m = manager();
  FakeIptables iptables;
  fake_.on({"iptables"}, std::ref(iptables));
  fake_.on({"sysctl", "-n", "net.ipv4.ip_forward"}, ok("0\n"));
  LanAccess before = m->lan_access_status();
  EXPECT_EQ(before.tunnel_forwarding, false);
  EXPECT_EQ(before.lan_forwarding, false);
  EXPECT_EQ(before.nat, false);
  EXPECT_EQ(before.lan_interface, "enp3s0");

  m->enable_ip_forwarding();
  // The scripted sysctl does not remember what was written, so the new value has to be set by
  // hand. The rules, in contrast, are really in FakeIptables now.
  fake_.on({"sysctl", "-n", "net.ipv4.ip_forward"}, ok("1\n"));
  LanAccess after = m->lan_access_status();
  EXPECT_EQ(after.tunnel_forwarding, true);
  EXPECT_EQ(after.lan_forwarding, true);
  EXPECT_EQ(after.nat, true);

  fake_.on({"ip", "route", "show", "default"}, ok(""));
  LanAccess no_route = m->lan_access_status();
  // The NAT rule is still in the set, but without an outgoing interface the manager cannot name it
  // and reports false.
  EXPECT_EQ(no_route.nat, false);
  EXPECT_EQ(no_route.lan_interface, std::nullopt);
}

TEST_F(LinuxManagerTest, PostUpQuotesWhatTheShellWouldSplit) {
  fs::path spaced = dir_ / "my tools";
  fs::create_directories(spaced);
  std::ofstream(spaced / "iptables") << "";
  fs::permissions(spaced / "iptables", fs::perms::owner_all);
  // Replaces the whole PATH, so the iptables in bin_ is out of reach and the one in the folder
  // with the space is found.
  testing::ScopedEnv path("PATH", spaced.c_str());
  fake_.on({"ip", "route", "show", "default"}, ok("default via 10.0.0.1 dev eth$x proto static\n"));
  auto extras = manager()->_interface_extras();
  std::string fw = "'" + (spaced / "iptables").string() + "'";
  // Unquoted, the shell would split the path at its space and put the value of x in place of $x.
  // Values without special characters, such as the network, stay bare.
  EXPECT_EQ(extras[0], "PostUp = sysctl -q -w net.ipv4.ip_forward=1; " + fw +
                           " -t nat -A POSTROUTING -s 10.8.0.0/24 -o 'eth$x' -j MASQUERADE; " + fw +
                           " -A FORWARD -i %i -j ACCEPT; " + fw + " -A FORWARD -o %i -j ACCEPT");

  fake_.on({"ip", "route", "show", "default"}, ok(""));
  // The hook needs some interface name, so eth0 fills in where lan_interface() gives nullopt.
  EXPECT_NE(manager()->_interface_extras()[1].find("-o eth0 -j MASQUERADE"), std::string::npos);
}

TEST_F(LinuxManagerTest, Ipv6OnGivesTheFileItsAddressAndHooksAndForwardsWithNat66) {
  tool("ip6tables");
  FakeIptables iptables, ip6tables;
  fake_.on({"iptables"}, std::ref(iptables));
  fake_.on({"ip6tables"}, std::ref(ip6tables));
  // The host takes its own IPv6 address from router advertisements.
  fake_.on({"sysctl", "-n", "net.ipv6.conf.enp3s0.accept_ra"}, ok("1\n"));
  auto m = manager(false, "[wireguard]\nipv6 = on\n");
  const std::string key = m->create_server_config();
  // The network is derived from the server's public key, so the same key gives the same network on
  // each start.
  const std::string net6 = ostrel::wireguard::ipv6_network_text(ostrel::wireguard::ula_network(key));
  // Cuts the three characters "/64" and appends the host: "fd00:1:2::/64" would become
  // "fd00:1:2::1/64".
  const std::string own6 = net6.substr(0, net6.size() - 3) + "1/64";  // host part 1, as 10.8.0.1
  EXPECT_EQ(m->vpn_network6(), net6);
  auto server = ostrel::wireguard::parse(read_file(m->config_path()).value());
  EXPECT_EQ(server.get("Address"), "10.8.0.1/24, " + own6);
  auto hooks = ostrel::wireguard::linux_ipv6_hooks(net6);
  // Compares only the tail of the line, as the IPv6 commands follow the IPv4 ones.
  EXPECT_EQ(server.get("PostUp")->substr(server.get("PostUp")->size() - hooks.post_up.size()), hooks.post_up);
  EXPECT_EQ(server.get("PostDown")->substr(server.get("PostDown")->size() - hooks.post_down.size()), hooks.post_down);
  const std::string kept = read_file(m->config_path()).value();
  // A second call finds the address and hooks in place and must not append them again.
  EXPECT_EQ(m->create_server_config(), key);
  EXPECT_EQ(read_file(m->config_path()), kept);  // once only

  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  EXPECT_EQ(m->enable_ip_forwarding(), std::vector<std::string>{});
  EXPECT_EQ(ip6tables.appends, 3);
  EXPECT_EQ(ip6tables.rules,
            (std::set<Argv>{{"-t", "nat", "POSTROUTING", "-s", net6, "-o", "enp3s0", "-j", "MASQUERADE"},
                            {"FORWARD", "-i", "wg-server", "-o", "enp3s0", "-j", "ACCEPT"},
                            {"FORWARD", "-i", "enp3s0", "-o", "wg-server", "-m", "conntrack", "--ctstate",
                             "RELATED,ESTABLISHED", "-j", "ACCEPT"}}));
  EXPECT_EQ(iptables.appends, 3);  // IPv4 as before
  // accept_ra goes to 2 before forwarding starts, or the host would drop its own RAs.
  auto sysctls = fake_.commands_starting({"sysctl", "-w"});
  // Both calls to enable_ip_forwarding wrote values; the first three entries show the order within
  // the first.
  ASSERT_GE(sysctls.size(), 3u);
  EXPECT_EQ(sysctls[0], (Argv{"sysctl", "-w", "net.ipv4.ip_forward=1"}));
  EXPECT_EQ(sysctls[1], (Argv{"sysctl", "-w", "net.ipv6.conf.enp3s0.accept_ra=2"}));
  EXPECT_EQ(sysctls[2], (Argv{"sysctl", "-w", "net.ipv6.conf.all.forwarding=1"}));
  EXPECT_EQ(read_file(dir_ / "sysctl.d" / "99-veltra.conf"),
            "net.ipv4.ip_forward = 1\nnet.ipv6.conf.enp3s0.accept_ra = 2\nnet.ipv6.conf.all.forwarding = 1\n");

  // Off at the next start: the file loses what IPv6 added, and the rules and
  // sysctl lines of ours go; a start after that runs no ip6tables at all.
  auto off = manager();
  // Works on the same data directory with ipv6 left out of the configuration. The key must stay,
  // or existing clients would lose the server.
  EXPECT_EQ(off->create_server_config(), key);
  server = ostrel::wireguard::parse(read_file(off->config_path()).value());
  EXPECT_EQ(server.get("Address"), "10.8.0.1/24");
  EXPECT_EQ(server.get("PostUp")->find("ip6tables"), std::string::npos);
  EXPECT_EQ(server.get("PostDown")->find("ip6tables"), std::string::npos);
  EXPECT_EQ(off->vpn_network6(), std::nullopt);
  fake_.clear();
  EXPECT_EQ(off->enable_ip_forwarding(), std::vector<std::string>{});
  // The answers survived clear(), so these rules were emptied by the manager's own -D calls.
  EXPECT_TRUE(ip6tables.rules.empty());
  EXPECT_EQ(read_file(dir_ / "sysctl.d" / "99-veltra.conf"), "net.ipv4.ip_forward = 1\n");
  fake_.clear();
  off->enable_ip_forwarding();
  EXPECT_TRUE(fake_.commands_starting({"ip6tables"}).empty());
  EXPECT_EQ(fake_.commands_starting({"sysctl"}), (std::vector<Argv>{{"sysctl", "-w", "net.ipv4.ip_forward=1"}}));
}

}  // namespace
}  // namespace veltra
