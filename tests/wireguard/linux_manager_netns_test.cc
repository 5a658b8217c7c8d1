// LinuxManager against the real programs: wg-quick on wireguard-go and
// iptables, inside a network namespace of the test's own. The product code
// runs unchanged; NetnsRunner puts every command it runs into the namespace.
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "netns.h"
#include "temp_dir.h"
#include "wireguard/linux_manager.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::Netns;
using testing::NetnsRunner;
using testing::TempDir;
using testing::wait_until;

// Network namespaces and wireguard-go's tunnel device need root and tun, so both are required
// before each test builds anything.
class LinuxManagerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_root_and_tun(); }
};

// How often each exact rule line appears in `iptables [-t table] -S`.
int count_rule(const Netns& ns, const Argv& table, const std::string& rule) {
  Argv argv{"iptables"};
  // The table option goes before -S; with an empty one iptables lists its default table, filter.
  argv.insert(argv.end(), table.begin(), table.end());
  argv.push_back("-S");
  std::istringstream lines(ns.exec(argv).out);
  int n = 0;
  // Only whole lines count, so a rule with one more option is a different rule.
  for (std::string line; std::getline(lines, line);) n += line == rule;
  return n;
}

TEST_F(LinuxManagerNetnsTest, CreatesStartsForwardsAndStopsTheServer) {
  TempDir dir;
  Netns home("mgr"), router("mgrgw");
  // home is the server's host and router its gateway. The default route added next makes lan the
  // interface the manager finds as its way out.
  auto [lan, router_end] = testing::connect(home, "10.213.0.2/24", router, "10.213.0.1/24");
  ASSERT_TRUE(home.exec_ok({"ip", "route", "add", "default", "via", "10.213.0.1"}));

  // wireguard-go names its control socket after the interface, and a network namespace does not
  // separate the file system, so a fixed name could clash with another run.
  const std::string iface = testing::unique_name("wgm");
  Config config(dir.write("config.ini", "[agent]\ndata_dir = " + (dir / "data").string() +
                                            "\n[wireguard]\ninterface_name = " + iface + "\nlisten_port = 51830\n"));
  NetnsRunner runner(home);
  ScopedProcessRunner scoped(runner);
  // No systemd here (and none wanted: the plain wg-quick path is under test).
  LinuxManager m(config, LinuxPaths{dir / "etc-wireguard", dir / "sysctl.d" / "99-veltra.conf", dir / "no-systemd"});
  ASSERT_TRUE(m.is_installed());

  std::string public_key = m.create_server_config();
  std::string text = read_file(m.config_path()).value();
  EXPECT_NE(text.find("-o " + lan + " -j MASQUERADE"), std::string::npos) << text;

  // Declared after m and scoped, so it is destroyed before them and its stop still runs inside the
  // namespace. It swallows exceptions because one leaving a destructor would end the program.
  struct Down {  // also when an assertion fails half-way
    LinuxManager& m;
    ~Down() {
      try {
        if (m.is_running()) m.stop_server();
      } catch (...) {
      }
    }
  } down{m};

  // Written the way iptables -S prints rules, because count_rule compares whole lines.
  const std::string masquerade = "-A POSTROUTING -s 10.8.0.0/24 -o " + lan + " -j MASQUERADE";
  const std::string out_rule = "-A FORWARD -i " + iface + " -o " + lan + " -j ACCEPT";
  const std::string back_rule =
      "-A FORWARD -i " + lan + " -o " + iface + " -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT";

  // The second round shows that a stop leaves nothing behind that blocks a new start or doubles a
  // rule.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "second start");
    EXPECT_FALSE(m.is_running());
    m.start_server();
    ASSERT_TRUE(m.is_running());
    m.start_server();  // already running: nothing happens
    EXPECT_NE(home.exec({"ip", "-o", "addr", "show", "dev", iface}).out.find("10.8.0.1/24"), std::string::npos);
    EXPECT_EQ(trim(home.exec({"wg", "show", iface, "public-key"}).out), public_key);
    EXPECT_NE(m.get_status().find("listening port: 51830"), std::string::npos) << m.get_status();

    EXPECT_EQ(m.enable_ip_forwarding(), std::vector<std::string>{});
    EXPECT_EQ(m.enable_ip_forwarding(), std::vector<std::string>{});
    EXPECT_EQ(trim(home.exec({"sysctl", "-n", "net.ipv4.ip_forward"}).out), "1");
    // PostUp has already added this rule at the start, so enable_ip_forwarding has to find it and
    // add no second one.
    EXPECT_EQ(count_rule(home, {"-t", "nat"}, masquerade), 1);
    EXPECT_EQ(count_rule(home, {}, out_rule), 1);
    EXPECT_EQ(count_rule(home, {}, back_rule), 1);

    LanAccess access = m.lan_access_status();
    EXPECT_EQ(access.tunnel_forwarding, true);
    EXPECT_EQ(access.lan_forwarding, true);
    EXPECT_EQ(access.nat, true);
    EXPECT_EQ(access.lan_interface, lan);

    m.stop_server();
    // wireguard-go may take a moment to end and remove its socket, and the next round needs the
    // name free.
    EXPECT_TRUE(wait_until([&] { return !m.is_running() && !testing::wireguard_socket_exists(iface); }, 30));
  }
  EXPECT_EQ(read_file(dir / "sysctl.d" / "99-veltra.conf"), "net.ipv4.ip_forward = 1\n");
  // wg-quick got the file's own path, so no link was needed.
  EXPECT_FALSE(fs::exists(dir / "etc-wireguard"));
}

}  // namespace
}  // namespace veltra
