// The Linux tunnel control on real WireGuard: an interface brought up from its
// .conf with wg-quick (wireguard-go underneath) in one namespace, shaking hands
// with a peer in another, then brought down.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "netns.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

using namespace veltra::testing;

class TunnelIntegration : public ::testing::Test {
 protected:
  void SetUp() override { require_root_and_tun(); }
  veltra::ScopedOs os_{veltra::Os::Linux};
};

TEST_F(TunnelIntegration, UpHandshakeDownFromAConfFile) {
  TempDir dir;
  Netns server("tS"), client("tC");
  connect(server, "10.211.0.1/24", client, "10.211.0.2/24");
  std::string iface = unique_name("wgs");
  auto [server_private, server_public] = generate_keypair();
  std::string client_private = genkey(), client_public = pubkey(client_private), psk = genpsk();
  auto conf = dir.write(iface + ".conf", "[Interface]\n"
                                         "PrivateKey = " + server_private + "\n"
                                         "Address = 10.212.0.1/24\n"
                                         "ListenPort = 51830\n"
                                         "MTU = 1420  # a comment that wg-quick must not see\n"
                                         "\n### begin phone\n[Peer]\n"
                                         "PublicKey = " + client_public + "\n"
                                         "PresharedKey = " + psk + "\n"
                                         "AllowedIPs = 10.212.0.2/32\n### end phone\n");
  NetnsRunner in_server(server);
  veltra::ScopedProcessRunner scoped(in_server);

  EXPECT_FALSE(is_up(iface));
  EXPECT_FALSE(handshake(iface).readable());
  ASSERT_NO_THROW(up(conf, iface));
  EXPECT_TRUE(is_up(iface));
  ASSERT_NO_THROW(up(conf, iface));  // already up: nothing happens
  auto before = handshake(iface);
  EXPECT_TRUE(before.readable());
  EXPECT_FALSE(before.online);
  EXPECT_EQ(before.last_handshake, 0);
  EXPECT_FALSE(before.endpoint.has_value());

  WireGuardGo peer(client, {"10.212.0.2/24"},
                   "[Interface]\nPrivateKey = " + client_private + "\nListenPort = 51831\n\n[Peer]\nPublicKey = " +
                       server_public + "\nPresharedKey = " + psk +
                       "\nAllowedIPs = 10.212.0.0/24\nEndpoint = 10.211.0.1:51830\n");
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(wait_until([&] { return client.ping("10.212.0.1"); }, 30));
  HandshakeInfo after;
  ASSERT_TRUE(wait_until([&] { return (after = handshake(iface)).online; }, 30));
  EXPECT_EQ(after.endpoint, "10.211.0.2:51831");
  EXPECT_GT(*after.rx, 0);
  EXPECT_GT(*after.tx, 0);

  down(iface, conf);
  EXPECT_FALSE(is_up(iface));
  EXPECT_FALSE(client.ping("10.212.0.1"));
  EXPECT_NO_THROW(down(iface, conf));  // already down
  ASSERT_TRUE(wait_until([&] { return !wireguard_socket_exists(iface); }, 30));

  // restart brings it back from the same file.
  ASSERT_NO_THROW(restart(conf, iface));
  EXPECT_TRUE(is_up(iface));
  auto peers = server.exec({"wg", "show", iface, "peers"});
  EXPECT_EQ(veltra::trim(peers.out), client_public);
  down(iface, conf);
}

TEST_F(TunnelIntegration, UpReportsWgQuickFailure) {
  TempDir dir;
  Netns ns("tF");
  std::string iface = unique_name("wgf");
  auto conf = dir.write(iface + ".conf", "[Interface]\nPrivateKey = not-a-key\nAddress = 10.213.0.1/24\n");
  NetnsRunner in_ns(ns);
  veltra::ScopedProcessRunner scoped(in_ns);
  try {
    up(conf, iface);
    FAIL() << "expected TunnelError";
  } catch (const TunnelError& e) {
    EXPECT_NE(std::string(e.what()).find(" up " + conf.string() + ": "), std::string::npos) << e.what();
  }
  EXPECT_FALSE(is_up(iface));
}

}  // namespace
}  // namespace ostrel::wireguard
