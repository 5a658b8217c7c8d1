/*
 * Covers what the managers of the different systems share, mostly through LinuxManager: the server
 * file and its key, the network worked out from server_address, the data directory, the rights
 * check, the factory and the interface names. manager() builds each manager from an ini text, and
 * the commands it runs go to the fixture's fake_, which records them and gives set answers. The
 * files are real ones below data_dir(), so later steps of a test often depend on what earlier ones
 * left there. error_of turns a thrown error into its text, with an empty text for none.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/platform.h"
#include "manager_fixture.h"
#include "ostrel/netaddr.h"
#include "ostrel/wireguard/keys.h"
#include "wireguard/linux_manager.h"
#include "wireguard/mac_manager.h"
#include "wireguard/windows_manager.h"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::ManagerTest;
using testing::ok;

// getline drops the newline and adds no empty entry for a final one: "a\n\nb\n" gives "a", "" and
// "b". Whether a text ends in a newline has to be checked on the text itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class BaseManagerTest : public ManagerTest {
 protected:
  BaseManagerTest() {
    tool("iptables");
    // enp3s0 is the outgoing interface that the hooks expected below must name.
    fake_.on({"ip", "route", "show", "default"}, ok("default via 192.168.1.1 dev enp3s0 proto dhcp\n"));
  }
  std::unique_ptr<LinuxManager> manager(const std::string& ini = "") {
    auto m = std::make_unique<LinuxManager>(config(ini));
    // Stands in for the real rights check, so that the tests run without root.
    m->admin_check = [] { return true; };
    return m;
  }
};

TEST_F(BaseManagerTest, CreatesTheServerFileWithTheDefaults) {
  auto m = manager();
  std::string public_key = m->create_server_config();
  ASSERT_TRUE(fs::exists(m->config_path()));
  EXPECT_EQ(m->config_path(), data_dir() / "wg-server.conf");
  EXPECT_EQ(fs::status(m->config_path()).permissions() & fs::perms::all, MODE_0600);
  std::string text = read_file(m->config_path()).value();
  auto lines = lines_of(text);
  // Stops here on a shorter file, as the indexing below would read past the end.
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_EQ(lines[0], "[Interface]");
  ASSERT_EQ(lines[1].rfind("PrivateKey = ", 0), 0u);
  // 13 is the length of "PrivateKey = ": ten letters, two spaces and the equals sign.
  std::string private_key = lines[1].substr(13);
  EXPECT_EQ(ostrel::wireguard::public_from_private(private_key), public_key);
  EXPECT_EQ(lines[2], "Address = 10.8.0.1/24");
  EXPECT_EQ(lines[3], "ListenPort = 51820");
  std::string fw = (bin_ / "iptables").string();
  // %i stays as it is, because wg-quick puts the interface name there when it runs the hook. The
  // full path of iptables makes the hook independent of the PATH it runs with.
  EXPECT_EQ(lines[4], "PostUp = sysctl -q -w net.ipv4.ip_forward=1; " + fw +
                          " -t nat -A POSTROUTING -s 10.8.0.0/24 -o enp3s0 -j MASQUERADE; " + fw +
                          " -A FORWARD -i %i -j ACCEPT; " + fw + " -A FORWARD -o %i -j ACCEPT");
  // Each -D repeats the words of its -A, since iptables deletes only a rule that matches in full.
  EXPECT_EQ(lines[5], "PostDown = " + fw + " -t nat -D POSTROUTING -s 10.8.0.0/24 -o enp3s0 -j MASQUERADE; " + fw +
                          " -D FORWARD -i %i -j ACCEPT; " + fw + " -D FORWARD -o %i -j ACCEPT");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "# Los bloques [Peer] los anade el agente Veltra cuando creas");
  EXPECT_EQ(lines[8], "# clientes desde Veltra o la app m\xC3\xB3vil.");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(m->get_server_public_key(), public_key);
}

TEST_F(BaseManagerTest, KeepsAnExistingServerFileUnlessForced) {
  auto m = manager();
  auto [private_key, public_key] = ostrel::wireguard::generate_keypair();
  // Written by hand: lower case, no spaces around "=", peers already added.
  std::string original = "[Interface]\n  privatekey=" + private_key + "  \nAddress = 10.8.0.1/24\n\n[Peer]\nPublicKey = x\n";
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), original);

  // The key is found despite the indent, the lower-case name and the blanks after the value.
  EXPECT_EQ(m->get_server_public_key(), public_key);
  EXPECT_EQ(m->create_server_config(), public_key);
  // Compared as a whole, so the peer block and the hand-made spacing must survive too.
  EXPECT_EQ(read_file(m->config_path()), original);

  std::string forced = m->create_server_config(true);
  EXPECT_NE(forced, public_key);
  EXPECT_EQ(m->get_server_public_key(), forced);
}

// A file without a private key counts as no server file, so creating replaces it even without the
// force argument.
TEST_F(BaseManagerTest, AFileWithoutAKeyLineIsReplaced) {
  auto m = manager();
  EXPECT_EQ(m->get_server_public_key(), std::nullopt);  // no file
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\nAddress = 10.8.0.1/24\n");
  EXPECT_EQ(m->get_server_public_key(), std::nullopt);
  std::string key = m->create_server_config();
  EXPECT_EQ(m->get_server_public_key(), key);
}

// The key library's exception passes through both calls. If reading gave nullopt instead, creating
// would take the file for one without a key and write over it.
TEST_F(BaseManagerTest, AMalformedKeyIsTheKeyProvidersError) {
  auto m = manager();
  fs::create_directories(data_dir());
  write_file_atomic(m->config_path(), "[Interface]\nPrivateKey = not-a-key\n");
  EXPECT_THROW(m->get_server_public_key(), ostrel::wireguard::KeyFormatError);
  // Not silently replaced: the file may be repaired by hand.
  EXPECT_THROW(m->create_server_config(), ostrel::wireguard::KeyFormatError);
}

// The prefix clears the host bits: with /25 the last number 130 = 128 + 2 keeps only 128, /32
// keeps everything and /0 nothing.
TEST_F(BaseManagerTest, VpnNetwork) {
  struct Case {
    const char* address;
    const char* network;
  } cases[] = {
      {"10.8.0.1/24", "10.8.0.0/24"},
      {"192.168.77.130/25", "192.168.77.128/25"},
      {"10.8.0.1/32", "10.8.0.1/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"fd00:8::1/64", "fd00:8::/64"},
      // Unreadable: unchanged.
      {"nope", "nope"},
      {"10.8.0.1", "10.8.0.1"},
      {"10.8.0.256/24", "10.8.0.256/24"},
      {"10.8.0.1/33", "10.8.0.1/33"},
      {"10.8.1/24", "10.8.1/24"},
      {"10.8.0.1/24x", "10.8.0.1/24x"},
  };
  for (const auto& c : cases) {
    auto m = manager(std::string("[wireguard]\nserver_address = ") + c.address + "\n");
    EXPECT_EQ(m->vpn_network(), c.network) << c.address;
  }
}

// An unreadable address comes back unchanged from vpn_network(), so its semicolon would start a
// second command in the hook. The single quotes keep the whole text one argument of -s.
TEST_F(BaseManagerTest, UnreadableAddressCannotReachTheShellOfPostUp) {
  auto m = manager("[wireguard]\nserver_address = 10.8.0.1/24; touch /tmp/x\n");
  auto extras = m->_interface_extras();
  EXPECT_NE(extras[0].find("-s '10.8.0.1/24; touch /tmp/x' -o enp3s0"), std::string::npos) << extras[0];
}

TEST_F(BaseManagerTest, DataDirectoryIsRestrictedOnlyWhenCreated) {
  {
    auto m = manager();
    m->ensure_data_dir();
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, MODE_0700);
  }
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  // Gives 0744, a mode the manager would not choose itself; without the execute bit the owner
  // could not enter the directory.
  fs::permissions(data_dir(), MODE_0644 | fs::perms::owner_exec);
  auto m = manager();
  m->create_server_config();
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, MODE_0644 | fs::perms::owner_exec);
}

// The rights are checked before anything else: no server file exists here, yet starting reports
// the rights, and no command runs.
TEST_F(BaseManagerTest, MissingRightsNameTheAction) {
  auto m = manager();
  m->admin_check = [] { return false; };
  EXPECT_EQ(error_of([&] { m->start_server(); }), "Rights needed for starting");
  EXPECT_EQ(error_of([&] { m->stop_server(); }), "Rights needed for stopping");
  EXPECT_EQ(error_of([&] { m->enable_ip_forwarding(); }), "Rights needed for forwarding");
  EXPECT_EQ(fake_.commands().size(), 0u);
}

TEST_F(BaseManagerTest, FactoryPicksTheRunningSystemsManager) {
  struct Case {
    Os os;
    const char* name;
  } cases[] = {{Os::Linux, "Linux"}, {Os::Mac, "macOS"}, {Os::Windows, "Windows"}};
  for (const auto& c : cases) {
    // Ends with each turn of the loop, so the next case starts from the real system again.
    ScopedOs os(c.os);
    EXPECT_EQ(WireGuardManager(config())->platform_name(), c.name);
  }
  ScopedOs other(Os::Other, "Plan9");
  EXPECT_EQ(error_of([&] { WireGuardManager(config()); }), "unsupported");
}

TEST_F(BaseManagerTest, InterfaceNamesThatCouldChangeACommandAreRefused) {
  // config.ini refuses such a name when it loads (the desktop shows that and
  // closes); a manager built from that configuration never sees the name, and
  // its own check still refuses it should it come from elsewhere.
  for (const char* bad : {"../../etc/cron.d/x", "wg 0", "-wg", "a;b", "wg$(id)", "abcdefghijklmnop", ".", ".."}) {
    Config c = config(std::string("[wireguard]\ninterface_name = ") + bad + "\n");
    // The refused name leaves one error, and the configuration continues with another name.
    ASSERT_EQ(c.errors().size(), 1u) << bad;
    EXPECT_EQ(c.errors()[0].key(), "[wireguard] interface_name") << bad;
    EXPECT_NE(c.interface_name(), bad);
    std::unique_ptr<LinuxManager> m;
    EXPECT_EQ(error_of([&] { m = std::make_unique<LinuxManager>(c); }), "") << bad;
    if (m) EXPECT_NE(m->interface_name(), bad);
    // The limit of 15 is the longest interface name Linux takes: "abcdefghijklmnop" has 16 letters
    // and fails, while "abcdefghijklmno" below has 15 and passes.
    EXPECT_FALSE(ostrel::valid_interface_name(bad, 15)) << bad;
  }
  for (const char* good : {"wg-server", "wg0", "abcdefghijklmno", "vpn_1.a=b+c"})
    EXPECT_EQ(error_of([&] { LinuxManager m(config(std::string("[wireguard]\ninterface_name = ") + good + "\n")); }),
              "")
        << good;
  EXPECT_TRUE(ostrel::valid_interface_name(std::string(32, 'w'), 32));  // Windows tunnel names may be longer
}

}  // namespace
}  // namespace veltra
