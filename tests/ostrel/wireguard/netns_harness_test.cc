// The namespace harness itself: two wireguard-go hosts on a veth shake hands,
// and everything they made is gone afterwards, also when the test failed.
#include <gtest/gtest.h>
#include <net/if.h>

#include "base/files.h"
#include "netns.h"
#include "temp_dir.h"

namespace veltra::testing {
namespace {

class NetnsHarness : public ::testing::Test {
 protected:
  void SetUp() override { require_root_and_tun(); }
};

std::string netns_list() { return run_real({"ip", "netns", "list"}).out; }

TEST_F(NetnsHarness, TwoWireGuardHostsShakeHandsAndLeaveNothingBehind) {
  std::string ns_a, ns_b, if_a, if_b;
  {
    Netns a("hA"), b("hB");
    ns_a = a.name();
    ns_b = b.name();
    connect(a, "10.203.0.1/24", b, "10.203.0.2/24");
    auto ka = make_wg_keys(), kb = make_wg_keys();
    WireGuardGo wa(a, {"10.204.0.1/24"},
                   "[Interface]\nPrivateKey = " + ka.private_key + "\nListenPort = 51820\n\n[Peer]\nPublicKey = " +
                       kb.public_key + "\nAllowedIPs = 10.204.0.2/32\n");
    WireGuardGo wb(b, {"10.204.0.2/24"},
                   "[Interface]\nPrivateKey = " + kb.private_key + "\n\n[Peer]\nPublicKey = " + ka.public_key +
                       "\nAllowedIPs = 10.204.0.0/24\nEndpoint = 10.203.0.1:51820\n");
    ASSERT_TRUE(wa.ok() && wb.ok());
    if_a = wa.name();
    if_b = wb.name();
    EXPECT_LE(if_a.size(), 15u);
    EXPECT_NE(if_a, if_b);
    EXPECT_TRUE(wait_until([&] { return b.ping("10.204.0.1"); }, 30));
    auto dump = wa.wg({"show", wa.name(), "latest-handshakes"});
    EXPECT_NE(dump.out.find(kb.public_key), std::string::npos);
    EXPECT_EQ(dump.out.find("\t0\n"), std::string::npos) << dump.out;
  }
  EXPECT_FALSE(wireguard_socket_exists(if_a));
  EXPECT_FALSE(wireguard_socket_exists(if_b));
  auto list = netns_list();
  EXPECT_EQ(list.find(ns_a), std::string::npos) << list;
  EXPECT_EQ(list.find(ns_b), std::string::npos) << list;
}

// wg-quick through NetnsRunner starts a daemonised wireguard-go whose pid the
// test never sees; the namespace's clean-up must still stop it.
TEST_F(NetnsHarness, WgQuickInterfaceIsCleanedUpWithItsNamespace) {
  TempDir dir;
  std::string ns_name, ifname = unique_name("wq");
  {
    Netns ns("hQ");
    ns_name = ns.name();
    auto k = make_wg_keys();
    auto conf = dir.write(ifname + ".conf", "[Interface]\nPrivateKey = " + k.private_key +
                                                "\nAddress = 10.205.0.1/24\nListenPort = 51821\n");
    NetnsRunner runner(ns);
    auto r = runner.run({"wg-quick", "up", conf.string()});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(wireguard_socket_exists(ifname));
    EXPECT_TRUE(ns.exec({"wg", "show", ifname}).ok());
  }
  EXPECT_TRUE(wait_until([&] { return !wireguard_socket_exists(ifname); }, 10));
  EXPECT_EQ(netns_list().find(ns_name), std::string::npos);
}

// In-process code (sockets, interface lookups) sees the namespace's network
// only on the thread run_inside makes; the calling thread is unaffected.
TEST_F(NetnsHarness, RunInsideEntersTheNamespaceOnItsOwnThread) {
  Netns a("hI"), b("hJ");
  auto link = connect(a, "10.206.0.1/24", b, "10.206.0.2/24");
  EXPECT_EQ(if_nametoindex(link.first.c_str()), 0u);
  EXPECT_NE(a.run_inside([&] { return if_nametoindex(link.first.c_str()); }), 0u);
  EXPECT_EQ(b.run_inside([&] { return if_nametoindex(link.first.c_str()); }), 0u);
  EXPECT_EQ(if_nametoindex(link.first.c_str()), 0u);
  EXPECT_THROW(a.run_inside([] { throw std::logic_error("x"); }), std::logic_error);
}

}  // namespace
}  // namespace veltra::testing
