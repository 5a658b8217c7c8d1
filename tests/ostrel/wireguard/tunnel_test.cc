// Tunnel control per system, with the exact command lines each one runs.
#include "ostrel/wireguard/tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "netns.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

namespace fs = std::filesystem;
using veltra::Argv;
using veltra::Os;
using veltra::testing::fail;
using veltra::testing::FakeProcessRunner;
using veltra::testing::ok;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

class Tunnel : public ::testing::Test {
 protected:
  Tunnel() : path_("PATH", (dir_ / "bin").c_str()), scoped_(fake_) {
    fake_.strict();
    fs::create_directories(dir_ / "bin");
    conf_ = dir_.write("wg-server.conf", "[Interface]\n").string();
  }
  // Makes a WireGuard program findable on PATH and returns the path the code will run.
  std::string tool(const std::string& name) {
    auto p = dir_.write("bin/" + name, "");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  TempDir dir_;
  ScopedEnv path_;
  FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
  std::string conf_;
};

TEST_F(Tunnel, LinuxUpDownThroughWgQuick) {
  veltra::ScopedOs os(Os::Linux);
  std::string wg = tool("wg"), wg_quick = tool("wg-quick");
  fake_.on({wg, "show", "wg-server"}, fail(1, "Unable to access interface: No such device"));
  fake_.on({wg_quick, "up"}, ok());
  fake_.on({wg_quick, "down"}, fail(1, "wg-quick: `wg-server' is not a WireGuard interface"));

  up(conf_, "wg-server");
  down("wg-server", conf_);  // not up: the command runs anyway, its status is ignored
  down("wg-server");
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{wg, "show", "wg-server"},
                                                 {wg_quick, "up", conf_},
                                                 {wg_quick, "down", conf_},
                                                 {wg_quick, "down", "wg-server"}}));
  EXPECT_TRUE(fake_.calls()[1].options.env.empty());  // PATH is only extended on macOS
  EXPECT_TRUE(fake_.unmatched().empty());

  // Already up: nothing else runs.
  fake_.clear();
  fake_.on({wg, "show", "wg-server"}, ok("interface: wg-server\n"));
  up(conf_, "wg-server");
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{wg, "show", "wg-server"}}));
}

// Whether the Address's own routes reach every peer, so that wg-quick can
// leave routing to them (Table = off) instead of one `ip` run per peer.
TEST(TunnelRoutes, PeersInsideTheAddressNetworksNeedNoRouteOfTheirOwn) {
  struct Case {
    const char* address;
    std::vector<const char*> allowed;  // one item per peer
    bool covered;
  };
  const Case cases[] = {
      {"10.8.0.1/24", {"10.8.0.2/32", "10.8.0.254/32"}, true},
      {"10.8.0.1/24", {}, true},
      {"10.8.0.1/24", {"10.8.0.3"}, true},                        // a bare address is a /32
      {"10.231.0.1/16", {"10.231.19.137/32"}, true},
      {"10.8.0.1/24, fd00::1/64", {"10.8.0.2/32"}, true},         // the IPv6 item brings no IPv4 route
      {"10.8.0.1/24,10.9.0.1/24", {"10.8.0.2/32", "10.9.0.7/32"}, true},
      {"10.8.0.1/255.255.255.0", {"10.8.0.2/32"}, true},          // a netmask after the slash
      {"10.8.0.1/24", {"10.8.0.2/32", "192.168.1.0/24"}, false},  // a LAN behind a peer
      {"10.8.0.1/24", {"10.8.0.2/32, 192.168.1.0/24"}, false},    // the same within one peer
      {"10.8.0.1/24", {"10.8.0.0/23"}, false},                    // wider than the network
      {"10.8.0.1/24", {"0.0.0.0/0"}, false},
      {"10.8.0.1/24", {"fd00::2/128"}, false},
      {"10.8.0.1/24", {"10.8.0.2/255.255.255.255"}, false},       // not a form wg reads
      {"10.8.0.1/24", {"not-an-address"}, false},
      {"10.8.0.1/32", {"10.8.0.2/32"}, false},                    // no network to route by
      {"10.8.0.1", {"10.8.0.2/32"}, false},
      {"fd00::1/64", {"10.8.0.2/32"}, false},
      {"", {"10.8.0.2/32"}, false},
  };
  for (const auto& c : cases) {
    WGConfig config;
    if (*c.address) config.interface.set("Address", c.address);
    for (const char* allowed : c.allowed) {
      Peer peer;
      peer.fields.set("AllowedIPs", allowed);
      config.peers.push_back(peer);
    }
    std::string peers;
    for (const char* a : c.allowed) peers += std::string(" [") + a + "]";
    EXPECT_EQ(routes_by_address_network(config), c.covered) << "Address " << c.address << ", peers" << peers;
  }
}

// `wg-quick up` may take as long as its file needs: a server of thousands of
// peers whose file leaves routing to wg-quick runs `ip` once per peer (75 s
// for 5,000 on an idle machine), which a fixed 120 s cut off under load.
TEST_F(Tunnel, UpIsBoundedByTheWorkOfTheFile) {
  veltra::ScopedOs os(Os::Linux);
  std::string wg = tool("wg"), wg_quick = tool("wg-quick");
  fake_.on({wg, "show", "wg-server"}, fail(1, "Unable to access interface: No such device"));
  fake_.on({wg_quick, "up"}, ok());
  auto peers = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "[Peer]\nPublicKey = k" + std::to_string(i) + "\nAllowedIPs = 10.231." + std::to_string(i / 250) + "." +
              std::to_string(i % 250 + 2) + "/32\n";
    return text;
  };
  auto up_timeout = [&](const std::string& text) {
    fake_.clear();
    veltra::write_file_atomic(conf_, text);
    up(conf_, "wg-server");
    auto calls = fake_.calls();
    EXPECT_EQ(calls.back().argv, (Argv{wg_quick, "up", conf_}));
    return calls.back().options.timeout;
  };
  const std::string head = "[Interface]\nAddress = 10.231.0.1/16\n";
  double small = up_timeout(head + peers(3));
  double routed = up_timeout(head + peers(5000));
  double table_off = up_timeout(head + "Table = off\n" + peers(5000));
  EXPECT_GE(small, 60);
  EXPECT_GT(routed, small + 5000 * 0.015 * 2);  // room for a loaded machine
  EXPECT_GT(table_off, small);
  EXPECT_LT(table_off, routed);
}

TEST_F(Tunnel, UpFailures) {
  veltra::ScopedOs os(Os::Linux);
  auto message_of = [&](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const TunnelError& e) {
      return e.what();
    }
    return "(no TunnelError)";
  };
  EXPECT_EQ(message_of([&] { up(dir_ / "missing.conf", "wg-server"); }),
            "no existe " + (dir_ / "missing.conf").string());
  EXPECT_EQ(message_of([&] { up(conf_, "wg-server"); }), "wg-quick no está instalado (wireguard-tools).");
  down("wg-server");  // no wg-quick: nothing to do, no error
  EXPECT_TRUE(fake_.commands().empty());

  std::string wg = tool("wg"), wg_quick = tool("wg-quick");
  fake_.on({wg, "show"}, fail(1));
  fake_.on({wg_quick, "up"}, fail(1, "  RTNETLINK answers: Operation not permitted\n"));
  EXPECT_EQ(message_of([&] { up(conf_, "wg-server"); }),
            wg_quick + " up " + conf_ + ": RTNETLINK answers: Operation not permitted");
  fake_.on({wg_quick, "up"}, fail(1, "", "only stdout\n"));
  EXPECT_EQ(message_of([&] { up(conf_, "wg-server"); }), wg_quick + " up " + conf_ + ": only stdout");

  veltra::ScopedOs windows(Os::Windows);
  EXPECT_EQ(message_of([&] { up(conf_, "wg-server"); }), "WireGuard for Windows no está instalado.");
  tool("wireguard");
  EXPECT_EQ(message_of([&] { up(conf_, "other"); }), "el fichero debe llamarse other.conf");
}

TEST_F(Tunnel, WindowsRestartWaitsUntilTheServiceIsGone) {
  veltra::ScopedOs os(Os::Windows);
  std::string wg = tool("wg"), wireguard = tool("wireguard");
  bool installed = true;
  int queries = 0;
  fake_.on({wireguard, "/uninstalltunnelservice", "wg-server"}, [&](const Argv&, const veltra::RunOptions&) {
    installed = false;
    return ok();
  });
  // Marked for deletion: `sc query` still answers for the first poll.
  fake_.on({"sc", "query", "WireGuardTunnel$wg-server"}, [&](const Argv&, const veltra::RunOptions&) {
    return ++queries < 2 ? ok("STATE: STOP_PENDING") : fail(1060, "", "The specified service does not exist");
  });
  fake_.on({wireguard, "/installtunnelservice"}, [&](const Argv&, const veltra::RunOptions&) {
    installed = true;
    return ok();
  });
  fake_.on({wg, "show", "wg-server"}, [&](const Argv&, const veltra::RunOptions&) {
    return installed ? ok() : fail(1);
  });
  // Only the service name is checked against the interface, whichever separator the path uses.
  std::string windows_conf = dir_.write("C:\\ProgramData\\Veltra\\wg-server.conf", "[Interface]\n").string();
  restart(windows_conf, "wg-server");
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{wireguard, "/uninstalltunnelservice", "wg-server"},
                                                 {"sc", "query", "WireGuardTunnel$wg-server"},
                                                 {"sc", "query", "WireGuardTunnel$wg-server"},
                                                 {wg, "show", "wg-server"},
                                                 {wireguard, "/installtunnelservice", windows_conf},
                                                 {wg, "show", "wg-server"}}));
}

TEST_F(Tunnel, MacTranslatesUtunNamesAndManagesPeerRoutes) {
  // wg-quick records the utunN name under /var/run/wireguard; use a name of our own there.
  std::string iface = veltra::testing::unique_name("wgm");
  fs::path name_file = fs::path("/var/run/wireguard") / (iface + ".name");
  std::error_code ec;
  fs::create_directories(name_file.parent_path(), ec);
  {
    std::ofstream f(name_file);
    if (!f) GTEST_SKIP() << "skipped: cannot write " << name_file << " (needs root)";
    f << "utun4\n";
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{name_file};

  veltra::ScopedOs os(Os::Mac);
  std::string wg = tool("wg"), route = tool("route");
  fake_.on({wg, "show", "utun4"}, ok());
  fake_.on({route, "-q", "-n", "add", "-inet6"}, fail(1, "", "add net fd00::2: gateway utun4: File exists\n"));
  fake_.on({route, "-q", "-n", "add", "-inet"}, ok());
  fake_.on({route, "-q", "-n", "delete"}, fail(1, "route: writing to routing socket: not in table"));

  EXPECT_EQ(real_interface(iface), "utun4");
  EXPECT_EQ(real_interface("no-such-if"), "no-such-if");
  EXPECT_TRUE(is_up(iface));
  add_routes(iface, "10.8.0.2/32, fd00::2/128,");
  del_routes(iface, "10.8.0.2/32");
  add_routes(iface, "");
  EXPECT_EQ(fake_.commands(),
            (std::vector<Argv>{{wg, "show", "utun4"},
                               {route, "-q", "-n", "add", "-inet", "10.8.0.2/32", "-interface", "utun4"},
                               {route, "-q", "-n", "add", "-inet6", "fd00::2/128", "-interface", "utun4"},
                               {route, "-q", "-n", "delete", "-inet", "10.8.0.2/32", "-interface", "utun4"}}));
  // Every tunnel command on macOS sees the Homebrew/MacPorts directories first.
  std::string path = fake_.calls()[0].options.env.at("PATH");
  EXPECT_EQ(path, "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:" + (dir_ / "bin").string());

  fake_.clear();
  for (Os other : {Os::Linux, Os::Windows}) {
    veltra::ScopedOs pretend(other);
    add_routes(iface, "10.8.0.2/32");
    del_routes(iface, "10.8.0.2/32");
    EXPECT_EQ(real_interface(iface), iface);
  }
  EXPECT_TRUE(fake_.commands().empty());
}

TEST(TunnelHandshake, ReadsTheFirstPeerOfTheDump) {
  const std::int64_t now = 1'800'000'000;
  auto dump_with = [](const std::string& peer_line) {
    return "privkey\tpubkey\t51820\toff\n" + peer_line + "\n";
  };
  struct Case {
    std::string peer_line;
    bool online;
    std::int64_t handshake;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"PK\tPSK\t192.0.2.7:4242\t10.8.0.2/32\t" + std::to_string(now - 179) + "\t100\t200\t25", true, now - 179,
       "192.0.2.7:4242"},
      {"PK\tPSK\t192.0.2.7:4242\t10.8.0.2/32\t" + std::to_string(now - 180) + "\t100\t200\t25", false, now - 180,
       "192.0.2.7:4242"},
      {"PK\t(none)\t(none)\t(none)\t0\t0\t0\toff", false, 0, std::nullopt},
      {"PK\t(none)\t(none)\t(none)\t\t\t\toff", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = _handshake_from_dump(dump_with(c.peer_line), now);
    EXPECT_EQ(info.online, c.online) << c.peer_line;
    EXPECT_EQ(info.last_handshake, c.handshake) << c.peer_line;
    EXPECT_EQ(info.endpoint, c.endpoint) << c.peer_line;
  }
  auto info = _handshake_from_dump(dump_with(cases[0].peer_line), now);
  EXPECT_EQ(info.rx, 100);
  EXPECT_EQ(info.tx, 200);
  EXPECT_EQ(info.to_json().dump(),
            R"({"online":true,"last_handshake":1799999821,"endpoint":"192.0.2.7:4242","rx":100,"tx":200})");
  for (const std::string bad : {"", "only the interface line\n", "iface\nPK\tPSK\t(none)\t(none)\t0\t0\t0\n"}) {
    auto i = _handshake_from_dump(bad, now);
    EXPECT_FALSE(i.online);
    EXPECT_FALSE(i.readable());
    EXPECT_EQ(i.to_json().dump(), R"({"online":false})");
  }
}

TEST_F(Tunnel, HandshakeAndIsUpNeverFail) {
  veltra::ScopedOs os(Os::Linux);
  EXPECT_FALSE(is_up("wg-server"));  // no wg at all
  EXPECT_FALSE(handshake("wg-server").readable());
  std::string wg = tool("wg");
  fake_.on({wg, "show", "wg-server", "dump"}, fail(1, "Unable to access interface"));
  EXPECT_FALSE(handshake("wg-server").readable());
  fake_.fail_to_start({wg});
  EXPECT_FALSE(is_up("wg-server"));
  EXPECT_FALSE(handshake("wg-server").online);
}

// Several questions about the interfaces at one moment: one `wg show all
// dump` answers them all, on the thread that holds the reading only.
TEST_F(Tunnel, OneReadingAnswersEveryQuestionOfItsThread) {
  veltra::ScopedOs os(Os::Linux);
  std::string wg = tool("wg");
  const std::string server_key(43, 'S'), peer_a(43, 'A'), peer_b(43, 'B'), relay_peer(43, 'R');
  // wg exits 1 when one device of several cannot be read, and prints the others.
  fake_.on({wg, "show", "all", "dump"},
           fail(1, "Unable to access interface wg-stale: Connection refused\n",
                "wg-server\t" + server_key + "=\tpub=\t51820\toff\n"
                "wg-server\t" + peer_a + "=\t(none)\t198.51.100.7:4444\t10.8.0.2/32\t1799999900\t100\t200\toff\n"
                "wg-server\t" + peer_b + "=\t(none)\t(none)\t10.8.0.3/32\t0\t0\t0\toff\n"
                "wg-relay\tkey=\trelaypub=\t0\toff\n"
                "wg-relay\t" + relay_peer + "=\t(none)\t192.0.2.1:51999\t10.99.0.1/32\t1799999950\t7\t9\t25\n"));
  auto reading = std::make_shared<InterfacesReading>();
  {
    ReadingScope scope(reading);
    EXPECT_TRUE(is_up("wg-server"));
    EXPECT_TRUE(is_up("wg-relay"));
    EXPECT_FALSE(is_up("wg-stale"));
    EXPECT_FALSE(is_up("wg-other"));
    auto relay = handshake("wg-relay");
    EXPECT_EQ(relay.rx, 7);
    EXPECT_EQ(relay.endpoint, "192.0.2.1:51999");
    // As `wg show wg-server dump` prints it, the private key left out.
    EXPECT_EQ(interface_dump("wg-server"),
              "(hidden)\tpub=\t51820\toff\n" + peer_a +
                  "=\t(none)\t198.51.100.7:4444\t10.8.0.2/32\t1799999900\t100\t200\toff\n" + peer_b +
                  "=\t(none)\t(none)\t10.8.0.3/32\t0\t0\t0\toff\n");
    EXPECT_EQ(interface_dump("wg-stale"), std::nullopt);
    // Another thread asks for itself.
    fake_.on({wg, "show", "wg-server"}, ok());
    std::thread([] { EXPECT_TRUE(is_up("wg-server")); }).join();
  }
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{wg, "show", "all", "dump"}, {wg, "show", "wg-server"}}));
  // Without the scope, every question runs wg again.
  fake_.clear();
  fake_.on({wg, "show", "wg-server"}, ok());
  EXPECT_TRUE(is_up("wg-server"));
  EXPECT_EQ(fake_.commands(), (std::vector<Argv>{{wg, "show", "wg-server"}}));
}

}  // namespace
}  // namespace ostrel::wireguard
