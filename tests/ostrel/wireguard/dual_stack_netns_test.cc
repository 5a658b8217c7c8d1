// Dual stack for real: a server file made by the product, turned to IPv6 on,
// run by wg-quick and wireguard-go in one namespace; a client made by the
// peer backend, brought up from its own file in another, reaches the server's
// IPv6 VPN address and, through the server's NAT66, a host on the server's LAN.
// Turning IPv6 off again leaves nothing of it: not in the file, not in the
// rules once the interface went down.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "netns.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace dual_stack_netns_test {

using namespace veltra::testing;
using veltra::Json;

class DualStackNetns : public ::testing::Test {
 protected:
  void SetUp() override { require_root_and_tun(); }
  veltra::ScopedOs os_{veltra::Os::Linux};
};

bool ping6(const Netns& ns, const std::string& address) {
  return ns.exec({"ping", "-6", "-n", "-q", "-c", "1", "-W", "1", address}).ok();
}

TEST_F(DualStackNetns, ClientReachesTheServerAndTheLanOverIpv6) {
  TempDir dir;
  Netns server("6S"), client("6C"), lan("6L");
  connect(server, "10.231.0.1/24", client, "10.231.0.2/24");
  // The LAN has IPv6 only where the server is; it knows nothing of the VPN's network.
  connect(server, "2001:db8:77::1/64", lan, "2001:db8:77::2/64");
  std::string iface = unique_name("wg6");
  auto server_conf = dir.write(iface + ".conf", contenido_servidor(genkey(), 51870));

  Json settings = {{"wireguard",
                    {{"backend", "native"},
                     {"interface", iface},
                     {"server_conf", server_conf.string()},
                     {"configs_dir", (dir / "clients").string()},
                     {"endpoint_host", "10.231.0.1"},
                     {"dns", ""},
                     {"keepalive", 1},
                     {"ipv6", "on"}}}};
  NativeBackend backend{Settings(settings)};
  ASSERT_TRUE(backend.settings().ipv6());
  ASSERT_TRUE(backend.aplicar_ipv6(true, linux_ipv6_hooks));
  auto net6 = server_ipv6(parse(veltra::read_file(server_conf).value()));
  ASSERT_TRUE(net6);
  const std::string server6 = ipv6_text(net6->bytes);
  const std::string network6 = ipv6_network_text(*net6);

  NetnsRunner in_server(server);
  veltra::ScopedProcessRunner scoped(in_server);
  ASSERT_NO_THROW(up(server_conf, iface));
  EXPECT_EQ(veltra::trim(server.exec({"sysctl", "-n", "net.ipv6.conf.all.forwarding"}).out), "1");

  ClientRecord record = backend.add_client("phone");
  ASSERT_TRUE(record.address6);
  EXPECT_EQ(*record.address6, ipv6_text(ipv6_with_host(*net6, 2)->bytes));
  std::string client_text = veltra::read_file(*record.conf_path).value();
  EXPECT_NE(client_text.find("Address = 10.8.0.2/24, " + *record.address6 + "/64\n"), std::string::npos) << client_text;
  EXPECT_NE(client_text.find("AllowedIPs = 0.0.0.0/0, ::/0\n"), std::string::npos) << client_text;

  std::string client_if = unique_name("wgc6");
  auto client_conf = dir.write(client_if + ".conf", client_text);
  NetnsRunner in_client(client);
  auto r = in_client.run({"wg-quick", "up", client_conf.string()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(wait_until([&] { return ping6(client, server6); }, 30)) << "server's VPN address " << server6;
  EXPECT_TRUE(wait_until([&] { return ping6(client, "2001:db8:77::2"); }, 30)) << "LAN host through NAT66";
  EXPECT_TRUE(client.ping("10.8.0.1"));  // IPv4 as before

  Json status = backend.connected_clients();
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_EQ(status[0]["Virtual IP"], "10.8.0.2");
  EXPECT_EQ(status[0]["Virtual IPv6"], *record.address6);

  in_client.run({"wg-quick", "down", client_conf.string()});
  down(iface, server_conf);
  // Off: the file loses the address and the hooks; the rules left with the interface.
  EXPECT_TRUE(backend.aplicar_ipv6(false, linux_ipv6_hooks));
  std::string after = veltra::read_file(server_conf).value();
  EXPECT_EQ(after.find(server6), std::string::npos) << after;
  EXPECT_EQ(after.find("ip6tables"), std::string::npos) << after;
  EXPECT_EQ(after.find(*record.address6 + "/128"), std::string::npos) << after;
  std::string nat6 = server.exec({"ip6tables", "-t", "nat", "-S", "POSTROUTING"}).out;
  EXPECT_EQ(nat6.find(network6), std::string::npos) << nat6;
}

}  // namespace dual_stack_netns_test
}  // namespace ostrel::wireguard
