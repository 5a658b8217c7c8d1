// With IPv6 off, the server and client files stay byte for byte what they
// were before dual stack existed. The expected files in ipv6_off_files/ were
// made by this test on the code without dual stack; keys come from a fixed
// random stream so that every run makes the same files.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/servidor_linux.h"
#include "ostrel/wireguard/backend.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "wireguard/manager.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel::wireguard {
namespace ipv6_off_files_test {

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

class Ipv6OffFiles : public ::testing::Test {
 protected:
  Ipv6OffFiles() : os_(veltra::Os::Linux), path_("PATH", (dir_ / "bin").c_str()), scoped_(fake_) {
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

TEST_F(Ipv6OffFiles, HeadlessServerAndItsClientsAreAsBefore) {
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

  expect_file("headless-server.conf", read("wgoff.conf"));
  for (const char* name : {"phone", "laptop", "tablet", "relayed"})
    expect_file(std::string("client-") + name + ".conf", read(std::string("clients/") + name + ".conf"));
}

TEST_F(Ipv6OffFiles, DesktopServerFileIsAsBefore) {
  expect_file("desktop-created.conf",
              veltra::server_config_text(SERVER_PRIVATE, "10.8.0.1/24", 51820,
                                         {"PostUp = sysctl -q -w net.ipv4.ip_forward=1", "PostDown = true"}));
}

}  // namespace ipv6_off_files_test
}  // namespace ostrel::wireguard

#pragma GCC diagnostic pop
