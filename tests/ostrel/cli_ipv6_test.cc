// `veltra ipv6 on|off`: the switch written into config.yaml (the owner's
// comments kept), read back the way YAML gives it, and the server file
// brought to it.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/cli.h"
#include "ostrel/wireguard/ipv6.h"
#include "temp_dir.h"

namespace ostrel::cli {
namespace cli_ipv6_test {

using veltra::Json;
using veltra::testing::TempDir;

// Each case is switched on and compared with the exact text where one is given, so lost comments,
// reordered keys or a changed indent would show. The block indented by four spaces gets its new
// key with four spaces too, and a switch under smtp is left as it was.
TEST(VeltraIpv6, ConfigYamlGetsTheSwitchAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: the document is written anew (only its meaning is checked)
  } cases[] = {
      {"no file", "", "wireguard:\n  ipv6: on\n"},
      {"no block", "# mine\nbackend:\n  url: http://x\n", "# mine\nbackend:\n  url: http://x\nwireguard:\n  ipv6: on\n"},
      {"block", "wireguard:\n    dns: \"\"  # none\n    keepalive: 10\n",
       "wireguard:\n    dns: \"\"  # none\n    keepalive: 10\n    ipv6: on\n"},
      {"switched before", "wireguard:\n  ipv6: off\n  keepalive: 10\n", "wireguard:\n  ipv6: on\n  keepalive: 10\n"},
      {"nested key of that name elsewhere", "smtp:\n  ipv6: off\nwireguard:\n  dns: x\n",
       "smtp:\n  ipv6: off\nwireguard:\n  dns: x\n  ipv6: on\n"},
      {"flow style", "wireguard: {dns: x}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = _poner_ipv6_en_yaml(c.before, true);
    if (!c.after.empty()) EXPECT_EQ(text, c.after);
    Settings s(veltra::parse_yaml(text));
    EXPECT_TRUE(s.ipv6());
    // The switch goes off on the text that was just switched on, so every case also covers
    // replacing a value that is already there, even the ones that began without a file or block.
    EXPECT_FALSE(Settings(veltra::parse_yaml(_poner_ipv6_en_yaml(text, false))).ipv6());
  }
  // Written by hand, quoted or not, in any case.
  for (const char* v : {"on", "\"on\"", "On", "yes"})
    EXPECT_TRUE(Settings(veltra::parse_yaml(std::string("wireguard:\n  ipv6: ") + v + "\n")).ipv6()) << v;
  // No wireguard block at all reads as off.
  EXPECT_FALSE(Settings(Json::object()).ipv6());
  // A value that is neither on nor off throws when it is read, rather than passing for off.
  EXPECT_THROW(Settings(veltra::parse_yaml("wireguard:\n  ipv6: maybe\n")).ipv6(), std::exception);
}

TEST(VeltraIpv6, LinkedMachineSwitchesAndTheServerFileFollows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  veltra::ScopedOs linux_os(veltra::Os::Linux);
  veltra::testing::FakeProcessRunner fake;
  veltra::ScopedProcessRunner scoped(fake);
  const auto conf = dir.write("wg0.conf", "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
                                          "Address = 10.8.0.1/24\nListenPort = 51820\n");
  const auto yaml = dir.write("config.yaml", "# the owner's\ndata_dir: " + (dir / "data").string() +
                                                 "\nwireguard:\n  backend: native\n  server_conf: " + conf.string() +
                                                 "\n  configs_dir: " + (dir / "clients").string() + "\n");
  Settings settings = Settings::load(yaml);
  // The same settings object gives SIN_VINCULAR here and OK further down, once agent.yaml exists:
  // whether the machine is linked is looked up on disk at the call, not when the settings are
  // loaded.
  EXPECT_EQ(cmd_ipv6(settings, true), SIN_VINCULAR);  // not linked: nothing written
  EXPECT_EQ(veltra::read_file(yaml)->find("ipv6"), std::string::npos);

  veltra::write_private_file(dir / "data" / "agent.yaml",
                             veltra::dump_yaml(Json{{"device_token", "dt"}, {"email", "ana@example.com"}}));
  EXPECT_EQ(cmd_ipv6(settings, true), OK);
  // rfind with position 0 can only match at the start, so this asks whether the file still begins
  // with the owner's comment.
  EXPECT_EQ(veltra::read_file(yaml)->rfind("# the owner's\n", 0), 0u);
  EXPECT_TRUE(Settings::load(yaml).ipv6());
  auto server = wireguard::parse(veltra::read_file(conf).value());
  // The IPv6 address is appended after the IPv4 one, which keeps its place and prefix.
  EXPECT_EQ(server.get("Address"), "10.8.0.1/24, fd30:c9c:9603::1/64");

  // Loaded again, because the object above was read before the file had the switch.
  EXPECT_EQ(cmd_ipv6(Settings::load(yaml), false), OK);
  EXPECT_FALSE(Settings::load(yaml).ipv6());
  // Full equality: the comma has to go together with the IPv6 address.
  EXPECT_EQ(wireguard::parse(veltra::read_file(conf).value()).get("Address"), "10.8.0.1/24");
}

}  // namespace cli_ipv6_test
}  // namespace ostrel::cli
