// The files of a dual-stack server on disk. With IPv6 off, the server and
// client files stay byte for byte what they were before dual stack existed:
// the expected files in ipv6_off_files/ were made by this test on the code
// without dual stack, keys coming from a fixed random stream so that every
// run makes the same files. With IPv6 on, what new clients get.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "wireguard/manager.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::wireguard {
namespace dual_stack_files_test {

namespace fs = std::filesystem;
using veltra::Json;
using veltra::testing::TempDir;

const std::string SERVER_PRIVATE = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

// OpenSSL's random source replaced by a counter while the object lives: the
// keys of add_client and of the desktop's key pair come out the same on every run.
class FixedRandom {
 public:
  FixedRandom() {
    counter() = 0;
    previous_ = RAND_get_rand_method();
    static RAND_METHOD method = {nullptr, &bytes, nullptr, nullptr, &bytes, &status};
    RAND_set_rand_method(&method);
  }
  ~FixedRandom() { RAND_set_rand_method(previous_); }

 private:
  static unsigned& counter() {
    static unsigned c = 0;
    return c;
  }
  static int bytes(unsigned char* buffer, int n) {
    for (int i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(counter()++ * 37 + 11);
    return 1;
  }
  static int status() { return 1; }
  const RAND_METHOD* previous_;
};

fs::path expected_dir() { return fs::path(veltra::testing::source_dir()) / "tests/ostrel/wireguard/ipv6_off_files"; }

// Compares `text` with the expected file of that name; with
// VELTRA_WRITE_IPV6_OFF_FILES set, writes it instead (only ever on the code
// without dual stack).
void expect_file(const std::string& name, const std::string& text) {
  fs::path path = expected_dir() / name;
  if (veltra::env_var("VELTRA_WRITE_IPV6_OFF_FILES")) {
    veltra::write_file_atomic(path, text);
    return;
  }
  auto expected = veltra::read_file(path);
  ASSERT_TRUE(expected) << path;
  EXPECT_EQ(text, *expected) << name;
}

class DualStackFiles : public ::testing::Test {
 protected:
  DualStackFiles() : os_(veltra::Os::Linux), path_("PATH", (dir_ / "bin").c_str()), scoped_(fake_) {
    fs::create_directories(dir_ / "bin");  // no `wg`: the interface is down
  }
  Json settings(Json wireguard) const {
    Json w = {{"backend", "native"},
              {"interface", "wgoff"},
              {"server_conf", (dir_ / "wgoff.conf").string()},
              {"configs_dir", (dir_ / "clients").string()},
              {"endpoint_host", "vpn.example.net"}};
    w.update(wireguard);
    return Json{{"data_dir", (dir_ / "data").string()}, {"wireguard", w}};
  }
  std::string read(const std::string& rel) const { return veltra::read_file(dir_ / rel).value_or("<missing>"); }

  TempDir dir_;
  veltra::ScopedOs os_;
  veltra::testing::ScopedEnv path_;
  veltra::testing::FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
};

TEST_F(DualStackFiles, OffHeadlessServerAndItsClientsAreAsBefore) {
  FixedRandom fixed;
  const std::string created = contenido_servidor(SERVER_PRIVATE, 51820);
  expect_file("headless-created.conf", created);
  veltra::write_file_atomic(dir_ / "wgoff.conf", created);

  NativeBackend defaults(Settings(settings(Json::object())));
  defaults.add_client("phone", 365);
  defaults.add_client("laptop", 0);
  // Routes limited to the VPN network, no DNS, another keepalive.
  NativeBackend limited(Settings(settings({{"client_allowed_ips", "10.8.0.0/24"}, {"dns", ""}, {"keepalive", 10}})));
  limited.add_client("tablet", 365);
  // Through a relay.
  defaults.set_client_endpoint_override("relay.example.net:40001");
  defaults.set_client_mtu_override(1340);
  defaults.add_client("relayed", 365);

  // Off is the default, and applying it to a file that never had IPv6 changes nothing.
  EXPECT_FALSE(defaults.settings().ipv6());
  EXPECT_FALSE(defaults.aplicar_ipv6(false, linux_ipv6_hooks));
  expect_file("headless-server.conf", read("wgoff.conf"));
  for (const char* name : {"phone", "laptop", "tablet", "relayed"})
    expect_file(std::string("client-") + name + ".conf", read(std::string("clients/") + name + ".conf"));
}

TEST_F(DualStackFiles, OffDesktopServerFileIsAsBefore) {
  expect_file("desktop-created.conf",
              veltra::server_config_text(SERVER_PRIVATE, "10.8.0.1/24", 51820,
                                         {"PostUp = sysctl -q -w net.ipv4.ip_forward=1", "PostDown = true"}));
}

TEST_F(DualStackFiles, OnNewClientsGetBothAddressesOldOnesKeepTheirFiles) {
  veltra::write_file_atomic(dir_ / "wgoff.conf", "[Interface]\nPrivateKey = " + SERVER_PRIVATE +
                                                      "\nAddress = 10.8.0.1/24\nListenPort = 51820\n");
  NativeBackend b(Settings(settings({{"ipv6", "on"}})));
  // Made before the server file was given IPv6.
  b.add_client("old");
  const std::string old_file = read("clients/old.conf");
  ASSERT_TRUE(b.aplicar_ipv6(true, linux_ipv6_hooks));
  const Ipv6Net net = ula_network(public_from_private(SERVER_PRIVATE));
  const std::string v6 = ipv6_text(ipv6_with_host(net, 3)->bytes);

  ClientRecord r = b.add_client("phone");
  EXPECT_EQ(r.address, "10.8.0.3");
  EXPECT_EQ(r.address6, v6);
  EXPECT_NE(read("clients/phone.conf").find("Address = 10.8.0.3/24, " + v6 + "/64\n"), std::string::npos);
  EXPECT_NE(read("clients/phone.conf").find("AllowedIPs = 0.0.0.0/0, ::/0\n"), std::string::npos);
  EXPECT_NE(read("wgoff.conf").find("AllowedIPs = 10.8.0.3/32, " + v6 + "/128\n"), std::string::npos);
  EXPECT_EQ(read("clients/old.conf"), old_file);  // until its next re-creation
  Json registry = Json::parse(read("clients/clients.json"));
  EXPECT_EQ(registry["phone"]["address6"], v6);
  EXPECT_FALSE(registry["old"].contains("address6"));
  // The interface is down: the list comes from the registry, with the IPv6 address.
  Json list = b.connected_clients();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].contains("Virtual IPv6"));  // "old"
  EXPECT_EQ(list[1]["Virtual IPv6"], v6);

  // Routes limited to the VPN network: the server's IPv6 network is added.
  NativeBackend(Settings(settings({{"client_allowed_ips", "10.8.0.0/24"}, {"ipv6", "on"}}))).add_client("tablet");
  EXPECT_NE(read("clients/tablet.conf").find("AllowedIPs = 10.8.0.0/24, " + ipv6_network_text(net) + "\n"),
            std::string::npos)
      << read("clients/tablet.conf");

  // Off: the server file forgets every IPv6 item; the next client is IPv4 only.
  ASSERT_TRUE(b.aplicar_ipv6(false, linux_ipv6_hooks));
  EXPECT_EQ(read("wgoff.conf").find(ipv6_network_text(net).substr(0, 10)), std::string::npos) << read("wgoff.conf");
  EXPECT_FALSE(b.add_client("after").address6);
}

}  // namespace dual_stack_files_test
}  // namespace ostrel::wireguard

#pragma GCC diagnostic pop
