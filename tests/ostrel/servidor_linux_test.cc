/*
 * Exercises the functions that write, reuse and delete a WireGuard server file on Linux, and the
 * one that names the wg-quick unit for it. Creation leaves two things behind: the server file and
 * a note in the data folder holding that file's path. Deletion goes by the note, so the tests vary
 * the pair: both present, no note, or a note with another path. Every test gets its own temporary
 * folder, PATH and operating system override from the fixture, so the tests can run in any order.
 */
#include "ostrel/servidor_linux.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "ostrel/wireguard/keys.h"
#include "temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

class ServidorLinuxTest : public ::testing::Test {
 protected:
  // No wg on PATH: keys come from OpenSSL, no outside program runs.
  ServidorLinuxTest() : path_("PATH", (dir_ / "nothing").c_str()) {}
  Settings settings(const fs::path& server_conf, const std::string& backend = "native",
                    const std::string& iface = "wg0") {
    return Settings(Json{{"data_dir", (dir_ / "data").string()},
                         {"wireguard", {{"backend", backend}, {"interface", iface}, {"server_conf", server_conf.string()}}}});
  }
  fs::path server_file() const { return dir_ / "etc" / "wireguard" / "wg0.conf"; }

  // Must stay declared before path_: members are built in declaration order, and the constructor
  // derives the PATH value from this folder.
  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs linux_{veltra::Os::Linux};
};

TEST_F(ServidorLinuxTest, ServerFileContent) {
  EXPECT_EQ(contenido_servidor("KEY=", 51820),
            "[Interface]\n"
            "PrivateKey = KEY=\n"
            "Address = 10.8.0.1/24\n"
            "ListenPort = 51820\n"
            "PostUp = sysctl -q -w net.ipv4.ip_forward=1; iptables -t nat -A POSTROUTING -s 10.8.0.0/24 ! -d "
            "10.8.0.0/24 -j MASQUERADE; iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT\n"
            "PostDown = iptables -t nat -D POSTROUTING -s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE; iptables -D "
            "FORWARD -i %i -j ACCEPT; iptables -D FORWARD -o %i -j ACCEPT\n");
  EXPECT_NE(contenido_servidor("K", 1, "10.66.5.9/16").find("-s 10.66.0.0/16 ! -d 10.66.0.0/16"), std::string::npos);
  // Whatever is not an address with prefix never reaches the PostUp shell line.
  EXPECT_THROW(contenido_servidor("K", 1, "10.8.0.1/24; reboot"), std::invalid_argument);
}

TEST_F(ServidorLinuxTest, CreatesTheServerOnAFreshMachineAndRemovesOnlyItsOwn) {
  auto s = settings(server_file());
  EXPECT_EQ(crear_servidor_si_falta(s, 51820),
            std::vector<std::string>{"Servidor WireGuard creado en " + server_file().string() +
                                     " (red 10.8.0.0/24, puerto 51820/udp)."});
  // The file holds a private key, so the whole mode is compared: perms::all also covers the
  // setuid, setgid and sticky bits.
  EXPECT_EQ(fs::status(server_file()).permissions() & fs::perms::all, veltra::MODE_0600);
  std::string text = veltra::read_file(server_file()).value();
  std::istringstream lines(text);
  std::string first, key_line;
  std::getline(lines, first);
  std::getline(lines, key_line);
  // The key differs on each run, so it is cut out of the second line, after the 13 characters of
  // the prefix, and the expected text is rebuilt from it.
  std::string key = key_line.substr(std::string("PrivateKey = ").size());
  EXPECT_TRUE(wireguard::is_valid_key(key)) << key_line;
  EXPECT_EQ(text, contenido_servidor(key, 51820));
  EXPECT_EQ(veltra::read_file(dir_ / "data" / NOTA_CREADO), server_file().string());

  // Second run: the file is there and stays as it is.
  EXPECT_EQ(crear_servidor_si_falta(s, 51999),
            std::vector<std::string>{"Servidor WireGuard: se usa el que ya hay en " + server_file().string() + "."});
  // The second call asked for port 51999, so a rewrite would show up here as another ListenPort.
  EXPECT_EQ(veltra::read_file(server_file()), text);

  EXPECT_TRUE(borrar_servidor_si_es_nuestro(s));
  EXPECT_FALSE(fs::exists(server_file()));
  EXPECT_FALSE(borrar_servidor_si_es_nuestro(s));  // already gone
}

TEST_F(ServidorLinuxTest, AServerMadeByHandIsNeverTouched) {
  std::string own = "[Interface]\nPrivateKey = mine\n";
  dir_.write("etc/wireguard/wg0.conf", own);
  auto s = settings(server_file());
  // Finding an existing file still yields one message; an empty list is the result for a setup
  // that is not native Linux.
  EXPECT_EQ(crear_servidor_si_falta(s, 51820).size(), 1u);
  EXPECT_FALSE(borrar_servidor_si_es_nuestro(s));  // no note
  // A note naming another file does not make this one ours.
  dir_.write("data/" + std::string(NOTA_CREADO), (dir_ / "data" / "wg0.conf").string());
  // The note ends in the same wg0.conf but lies in another folder, so comparing file names alone
  // would wrongly delete the server.
  EXPECT_FALSE(borrar_servidor_si_es_nuestro(s));
  EXPECT_EQ(veltra::read_file(server_file()), own);
}

TEST_F(ServidorLinuxTest, NothingForPivpnOrOtherSystems) {
  auto pivpn = settings(server_file(), "pivpn");
  EXPECT_FALSE(es_linux_nativo(pivpn));
  EXPECT_EQ(crear_servidor_si_falta(pivpn, 51820), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(server_file()));
  EXPECT_EQ(unidad_tunel(pivpn), std::nullopt);
  // Overrides the fixture's Linux until the end of the test. The settings below use the native
  // backend, so the system alone decides the result.
  veltra::ScopedOs windows(veltra::Os::Windows);
  EXPECT_FALSE(es_linux_nativo(settings(server_file())));
}

// wg-quick turns a bare name into /etc/wireguard/NAME.conf. A unit is therefore expected just when
// the file sits directly in that folder and its stem equals the interface: wg1.conf with wg0 gives
// none, nor does a subfolder.
TEST_F(ServidorLinuxTest, UnitOnlyForAServerFileWgQuickCanRead) {
  struct Case {
    const char* server_conf;
    const char* iface;
    std::optional<std::string> unit;
  } cases[] = {
      {"/etc/wireguard/wg0.conf", "wg0", "wg-quick@wg0"},
      {"/etc/wireguard/vpn.conf", "vpn", "wg-quick@vpn"},
      {"/etc/wireguard/wg1.conf", "wg0", std::nullopt},
      {"/etc/veltra/wg0.conf", "wg0", std::nullopt},
      {"/etc/wireguard/sub/wg0.conf", "wg0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unidad_tunel(settings(c.server_conf, "native", c.iface)), c.unit) << c.server_conf;
}

}  // namespace
}  // namespace ostrel
