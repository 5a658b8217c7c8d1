// The Linux tunnel control on real WireGuard: an interface brought up from its
// .conf with wg-quick (wireguard-go underneath) in one namespace, shaking hands
// with a peer in another, then brought down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "netns.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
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

// A server of 5,000 clients comes up as the product keeps it: setup's file,
// the clients this backend adds, and wg-quick. One route check per peer used
// to take minutes and hit the fixed time-out; the interface's own network
// routes them all. The newest client then reaches the server through it.
TEST_F(TunnelIntegration, LargeServerComesUpWithAllItsPeers) {
  constexpr int CLIENTS = 5000;
  TempDir dir;
  Netns server("tL"), client("tK");
  connect(server, "10.214.0.1/24", client, "10.214.0.2/24");
  std::string iface = unique_name("wgL");
  fs::path conf = dir / (iface + ".conf");
  std::string server_private = generate_keypair().first;
  // Setup's file, then the clients as add_client writes them (one rewrite per
  // client would be quadratic here, so all but the last are written at once).
  WGConfig config = parse(ostrel::contenido_servidor(server_private, 51832, "10.215.0.1/16"));
  for (int i = 0; i < CLIENTS - 1; ++i) {
    Peer peer;
    peer.name = "c" + std::to_string(i);
    peer.fields.set("PublicKey", generate_keypair().second);
    peer.fields.set("PresharedKey", genpsk());
    peer.fields.set("AllowedIPs", "10.215." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256) + "/32");
    config.peers.push_back(std::move(peer));
  }
  veltra::write_private_file(conf, dump(config));
  NativeBackend backend(Settings(veltra::Json{{"wireguard",
                                               {{"backend", "native"},
                                                {"interface", iface},
                                                {"server_conf", conf.string()},
                                                {"configs_dir", (dir / "clients").string()},
                                                {"endpoint_host", "10.214.0.1"}}}}));
  NetnsRunner in_server(server);
  veltra::ScopedProcessRunner scoped(in_server);
  ClientRecord phone = backend.add_client("movil");  // the interface is down: only the files change

  ASSERT_NO_THROW(up(conf, iface));
  EXPECT_TRUE(is_up(iface));
  auto peers = server.exec({"wg", "show", iface, "peers"});
  ASSERT_TRUE(peers.ok()) << peers.err;
  EXPECT_EQ(std::count(peers.out.begin(), peers.out.end(), '\n'), CLIENTS);
  EXPECT_NE(peers.out.find(phone.public_key), std::string::npos);

  // The client's own file, as the user gets it, on a WireGuard interface of
  // the client's namespace (its full-tunnel AllowedIPs narrowed to the VPN).
  WGConfig mine = parse(veltra::read_file(*phone.conf_path).value_or(""));
  ASSERT_EQ(mine.peers.size(), 1u);
  mine.peers[0].fields.set("AllowedIPs", "10.215.0.0/16");
  WireGuardGo device(client, {*mine.get("Address")}, strip_for_wg(mine));
  ASSERT_TRUE(device.ok());
  EXPECT_TRUE(wait_until([&] { return client.ping("10.215.0.1"); }, 30));
  down(iface, conf);
  EXPECT_FALSE(is_up(iface));
}

}  // namespace
}  // namespace ostrel::wireguard
