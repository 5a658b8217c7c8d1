// Dual stack in the model: the server's unique-local network, addresses with
// the host part of their IPv4 twin, the clients' AllowedIPs, and the server
// configuration turned on and off.
#include "ostrel/wireguard/ipv6.h"

#include <gtest/gtest.h>

#include "ostrel/wireguard/keys.h"

namespace ostrel::wireguard {
namespace ipv6_test {

const std::string SERVER_PRIVATE = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const std::string SERVER_PUBLIC = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(Ipv6Ula, NetworkIsFdWithTheFirstFortyBitsOfTheKeysSha256) {
  // SHA-256 of the key's 32 raw bytes, computed apart: echo KEY | base64 -d | sha256sum.
  // The digest begins 30 0c 9c 96 03.
  Ipv6Net net = ula_network(SERVER_PUBLIC);
  std::string text = ipv6_network_text(net);
  EXPECT_EQ(text, "fd30:c9c:9603::/64");
  EXPECT_EQ(ipv6_text(net.bytes), "fd30:c9c:9603::");  // the subnet and host bits are zero
  EXPECT_NE(ipv6_network_text(ula_network(public_from_private(genpsk()))), text);
  EXPECT_THROW(ula_network("not a key"), KeyFormatError);
}

TEST(Ipv6Ula, HostPartOfTheIpv4AddressAndItsLimits) {
  Ipv6Net net = *parse_ipv6_net("fd12:3456:789a::/64");
  EXPECT_EQ(ipv6_text(ipv6_with_host(net, 2)->bytes), "fd12:3456:789a::2");
  EXPECT_EQ(ipv6_text(ipv6_with_host(net, 0x102)->bytes), "fd12:3456:789a::102");
  EXPECT_EQ(ipv6_text(ipv6_with_host(*parse_ipv6_net("fd12::/96"), 0x0a080002)->bytes), "fd12::a08:2");
  EXPECT_FALSE(ipv6_with_host(*parse_ipv6_net("fd12::/120"), 2));  // fewer than 32 host bits
  // Parsing: zones, IPv4 and bad lengths are refused.
  EXPECT_FALSE(parse_ipv6_net("fe80::1%eth0/64"));
  EXPECT_FALSE(parse_ipv6_net("10.8.0.1/24"));
  EXPECT_FALSE(parse_ipv6_net("fd00::1/129"));
  EXPECT_EQ(parse_ipv6_net("fd00::1")->prefix, 128);
  EXPECT_TRUE(ipv6_inside(*parse_ipv6_net("fd00::/64"), *parse_ipv6_net("fd00::5/128")));
  EXPECT_FALSE(ipv6_inside(*parse_ipv6_net("fd00::/64"), *parse_ipv6_net("fd00:0:0:1::5/128")));
  EXPECT_FALSE(ipv6_inside(*parse_ipv6_net("fd00::/64"), *parse_ipv6_net("fd00::/48")));
}

TEST(Ipv6Ula, ClientAllowedIpsFollowItsRoutes) {
  const Ipv6Net server = *parse_ipv6_net("fd12:3456:789a::1/64");
  struct Case {
    const char* given;
    const char* expected;
  } cases[] = {
      {"0.0.0.0/0, ::/0", "0.0.0.0/0, ::/0"},                          // the default already carries IPv6
      {"0.0.0.0/0", "0.0.0.0/0, ::/0"},                                // everything: everything IPv6 too
      {"10.8.0.0/24", "10.8.0.0/24, fd12:3456:789a::/64"},             // only the VPN: only its IPv6 network
      {"10.8.0.0/24,192.168.1.0/24", "10.8.0.0/24, 192.168.1.0/24, fd12:3456:789a::/64"},
      {"10.8.0.0/24, 2001:db8::/32", "10.8.0.0/24, 2001:db8::/32"},    // IPv6 chosen by the owner stays
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_ips_with_ipv6(c.given, server), c.expected) << c.given;
}

// ---- the server file ----

std::string linux_server() {
  return "[Interface]\nPrivateKey = " + SERVER_PRIVATE +
         "\nAddress = 10.8.0.1/24\nListenPort = 51820\nPostUp = sysctl -q -w net.ipv4.ip_forward=1\n"
         "PostDown = iptables -D FORWARD -i %i -j ACCEPT\n\n### begin phone\n[Peer]\nPublicKey = " +
         SERVER_PUBLIC + "\nAllowedIPs = 10.8.0.2/32\n### end phone\n";
}

TEST(Ipv6ServerFile, OnAddsAddressAndHooksOffTakesBackOnlyWhatWasAdded) {
  WGConfig config = parse(linux_server());
  const WGConfig original = config;
  const std::string ours = ipv6_text(ipv6_with_host(ula_network(SERVER_PUBLIC), 1)->bytes);
  const std::string net6 = ipv6_network_text(ula_network(SERVER_PUBLIC));

  ASSERT_TRUE(aplicar_ipv6(config, true, linux_ipv6_hooks));
  EXPECT_EQ(config.get("Address"), "10.8.0.1/24, " + ours + "/64");
  Ipv6Hooks h = linux_ipv6_hooks(net6);
  EXPECT_EQ(config.get("PostUp"), "sysctl -q -w net.ipv4.ip_forward=1; " + h.post_up);
  EXPECT_EQ(config.get("PostDown"), "iptables -D FORWARD -i %i -j ACCEPT; " + h.post_down);
  EXPECT_NE(h.post_up.find("ip6tables -t nat -A POSTROUTING -s " + net6 + " ! -d " + net6 + " -j MASQUERADE"),
            std::string::npos);
  EXPECT_NE(h.post_up.find("net.ipv6.conf.all.forwarding=1"), std::string::npos);
  EXPECT_FALSE(aplicar_ipv6(config, true, linux_ipv6_hooks));  // once only

  // A client made meanwhile got an IPv6 address; off takes it from its peer too.
  config.peers[0].fields.set("AllowedIPs", "10.8.0.2/32, " + ipv6_text(ipv6_with_host(ula_network(SERVER_PUBLIC), 2)->bytes) + "/128");
  ASSERT_TRUE(aplicar_ipv6(config, false, linux_ipv6_hooks));
  EXPECT_EQ(config, original);
  EXPECT_FALSE(aplicar_ipv6(config, false, linux_ipv6_hooks));
}

TEST(Ipv6ServerFile, HandWrittenIpv6AndFilesWithoutHooksOrKey) {
  // An IPv6 address of the owner's is kept on and off; hooks follow its network.
  WGConfig own = parse("[Interface]\nPrivateKey = " + SERVER_PRIVATE +
                       "\naddress = 10.8.0.1/24,fd99::1/64\nPostUp = true\n");
  ASSERT_TRUE(aplicar_ipv6(own, true, linux_ipv6_hooks));
  EXPECT_EQ(own.get("Address"), "10.8.0.1/24,fd99::1/64");
  EXPECT_NE(own.get("PostUp")->find("fd99::/64"), std::string::npos);
  ASSERT_TRUE(aplicar_ipv6(own, false, linux_ipv6_hooks));
  EXPECT_EQ(own.get("Address"), "10.8.0.1/24,fd99::1/64");
  EXPECT_EQ(own.get("PostUp"), "true");

  // No PostUp (the Windows file): only the address; no hooks at all: the same.
  WGConfig bare = parse("[Interface]\nPrivateKey = " + SERVER_PRIVATE + "\nAddress = 10.9.0.1/16\n");
  ASSERT_TRUE(aplicar_ipv6(bare, true, nullptr));
  EXPECT_EQ(bare.interface.size(), 2u);
  EXPECT_EQ(bare.get("Address")->substr(0, 14), "10.9.0.1/16, f");

  // Without a key or an IPv4 address there is nothing to derive from.
  WGConfig keyless = parse("[Interface]\nAddress = 10.8.0.1/24\n");
  EXPECT_FALSE(aplicar_ipv6(keyless, true, linux_ipv6_hooks));
  WGConfig v6only = parse("[Interface]\nPrivateKey = " + SERVER_PRIVATE + "\nAddress = fd00::1/64\n");
  EXPECT_FALSE(aplicar_ipv6(v6only, true, linux_ipv6_hooks));
}

}  // namespace ipv6_test
}  // namespace ostrel::wireguard
