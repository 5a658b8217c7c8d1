// A client created with add_client on a running wireguard-go server connects
// from another namespace with the produced .conf, shows up online with traffic
// in connected_clients, and is refused by the live interface once removed.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "netns.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

using namespace veltra::testing;
using veltra::Json;

class BackendIntegration : public ::testing::Test {
 protected:
  void SetUp() override { require_root_and_tun(); }
  veltra::ScopedOs os_{veltra::Os::Linux};
};

TEST_F(BackendIntegration, ClientAddedLiveConnectsAndIsRefusedAfterRemoval) {
  TempDir dir;
  Netns server("bS"), client("bC");
  connect(server, "10.221.0.1/24", client, "10.221.0.2/24");
  std::string iface = unique_name("wgb");
  auto server_conf = dir.write(iface + ".conf", "[Interface]\nPrivateKey = " + genkey() +
                                                    "\nAddress = 10.222.0.1/24\nListenPort = 51840\n");
  NetnsRunner in_server(server);
  veltra::ScopedProcessRunner scoped(in_server);
  ASSERT_NO_THROW(up(server_conf, iface));

  // Client files point at the server's veth address, carry no DNS (no resolver
  // program in the namespace) and route only the VPN network.
  NativeBackend backend(Settings(Json{{"wireguard",
                                       {{"backend", "native"},
                                        {"interface", iface},
                                        {"server_conf", server_conf.string()},
                                        {"configs_dir", (dir / "clients").string()},
                                        {"endpoint_host", "10.221.0.1"},
                                        {"dns", ""},
                                        {"client_allowed_ips", "10.222.0.0/24"},
                                        {"keepalive", 1}}}}));
  ASSERT_TRUE(backend.is_running());
  ClientRecord record = backend.add_client("phone");
  EXPECT_EQ(record.address, "10.222.0.2");
  EXPECT_TRUE(backend.peer_en_marcha(record.public_key));  // in without a restart
  EXPECT_TRUE(backend.conf_hace_pareja("phone"));

  // The produced file, as is, in the client namespace (wg-quick names the interface after the file).
  std::string client_if = unique_name("wgc");
  auto client_conf = dir.write(client_if + ".conf", veltra::read_file(*record.conf_path).value());
  NetnsRunner in_client(client);
  auto r = in_client.run({"wg-quick", "up", client_conf.string()});
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(wait_until([&] { return client.ping("10.222.0.1"); }, 30));

  Json status;
  ASSERT_TRUE(wait_until([&] {
    status = backend.connected_clients();
    return status.size() == 1 && status[0]["connected"] == true;
  }, 30)) << status.dump();
  EXPECT_EQ(status[0]["Name"], "phone");
  EXPECT_EQ(status[0]["Virtual IP"], "10.222.0.2");
  EXPECT_EQ(status[0]["Remote IP"].get<std::string>().rfind("10.221.0.2:", 0), 0u) << status.dump();
  EXPECT_NE(status[0]["Bytes Received"], "0B");
  EXPECT_NE(status[0]["Bytes Sent"], "0B");
  EXPECT_NE(status[0]["Last Seen"], "never");
  Json registry = Json::parse(veltra::read_file(dir / "clients" / "clients.json").value());
  EXPECT_GT(registry["phone"]["last_handshake"].get<std::int64_t>(), 0);

  EXPECT_TRUE(backend.remove_client("phone"));
  EXPECT_FALSE(backend.peer_en_marcha(record.public_key));
  EXPECT_FALSE(client.ping("10.222.0.1"));
  EXPECT_FALSE(client.ping("10.222.0.1"));
  EXPECT_TRUE(backend.connected_clients().empty());
  EXPECT_FALSE(Json::parse(veltra::read_file(dir / "clients" / "clients.json").value()).contains("phone"));

  in_client.run({"wg-quick", "down", client_conf.string()});
  down(iface, server_conf);
}

}  // namespace
}  // namespace ostrel::wireguard
