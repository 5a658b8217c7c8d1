/*
 * Checks how config.ini turns into typed settings and into the JSON overrides handed to the agent.
 * A test writes a short INI text into a temporary folder, builds a Config from its path and reads
 * the getters, agent_overrides() or the collected problems. Lines that cannot be parsed go to
 * warnings() and values outside their accepted form go to errors(), while the constructor still
 * succeeds and the getters fall back to defaults. The last test deals with the folder the program
 * takes its resources from.
 */
#include "config.h"
#include "ostrel/config.h"

#include <gtest/gtest.h>

#include "base/platform.h"
#include "temp_dir.h"

using namespace veltra;
using veltra::testing::TempDir;

TEST(Config, DefaultsWithoutAFile) {
  TempDir dir;
  // Nothing has been written to the folder, so the path names a missing file. That counts as an
  // empty configuration and leaves no warning.
  Config c(dir / "config.ini");
  EXPECT_EQ(c.url(c.login_endpoint()), std::string(DEFAULT_BASE_URL) + "/api/login/");
  EXPECT_EQ(c.data_dir(), default_data_dir());
  EXPECT_EQ(c.server_conf_path(), default_data_dir() / "wg-server.conf");
  EXPECT_EQ(c.timeout(), 15);
  EXPECT_TRUE(c.verify_ssl());
  EXPECT_EQ(c.listen_port(), 51820);
  EXPECT_EQ(c.server_address(), "10.8.0.1/24");
  EXPECT_EQ(c.client_dns(), "1.1.1.1, 8.8.8.8");
  EXPECT_EQ(c.upnp_interval(), 120);
  EXPECT_TRUE(c.remember_session());
  EXPECT_EQ(c.refresh_minutes(), 30);
  EXPECT_EQ(c.resend_verification_endpoint(), "/api/resend-verification/");
  EXPECT_TRUE(c.warnings().empty());
}

TEST(Config, PlainHttpBackendWithPortAndTrailingSlash) {
  TempDir dir;
  // The text mixes the accepted spellings: an upper-case key, a colon as separator, OFF in
  // capitals, blanks around a value and three trailing slashes. All of them must be normalised
  // before the checks below, so the base URL ends at port 8000.
  auto f = dir.write("config.ini",
                     "; comment\n[backend]\nBASE_URL = http://127.0.0.1:8000///\nverify_ssl: OFF\n"
                     "[wireguard]\nendpoint_host =  vpn.example  \nclient_dns =\n[agent]\ndata_dir =   \n");
  Config c(f);
  EXPECT_EQ(c.backend_base_url(), "http://127.0.0.1:8000");
  // An empty path is the default; an empty DNS is "no DNS line", handed on as such.
  EXPECT_EQ(c.client_dns(), "");
  // The host keeps its port but loses the scheme.
  EXPECT_EQ(c.backend_host(), "127.0.0.1:8000");
  EXPECT_FALSE(c.verify_ssl());
  EXPECT_EQ(c.data_dir(), default_data_dir());
  Json o = c.agent_overrides();
  EXPECT_EQ(o["backend"]["url"], "http://127.0.0.1:8000");
  EXPECT_EQ(o["backend"]["verify_ssl"], false);
  EXPECT_EQ(o["wireguard"]["endpoint_host"], "vpn.example");
  EXPECT_EQ(o["wireguard"]["dns"], "");
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors pins both the set of keys and their order, so a key added to the
  // overrides or moved within them fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "upnp_conf", "backend", "wireguard", "network"}));
  std::vector<std::string> wg;
  for (auto it = o["wireguard"].begin(); it != o["wireguard"].end(); ++it) wg.push_back(it.key());
  EXPECT_EQ(wg, (std::vector<std::string>{"backend", "interface", "server_conf", "configs_dir", "dns",
                                          "endpoint_host"}));
  EXPECT_EQ(o["wireguard"]["backend"], "native");
}

TEST(Config, OnlyTheKeysWrittenChangeAndOverridesFollowTheDataDir) {
  TempDir dir;
  // Only listen_port and data_dir are written. The UPnP file, the server configuration and the
  // clients folder must then all move under the new data folder without being named.
  auto f = dir.write("config.ini", "[wireguard]\nlisten_port = 51999\n[agent]\ndata_dir = " +
                                       (dir / "data").string() + "\n");
  Config c(f);
  EXPECT_EQ(c.listen_port(), 51999);
  EXPECT_EQ(c.interface_name(), "wg-server");
  EXPECT_EQ(c.timeout(), 15);
  Json o = c.agent_overrides();
  EXPECT_EQ(o["data_dir"], (dir / "data").string());
  EXPECT_EQ(o["upnp_conf"], (dir / "data" / "UPNP_conf.yaml").string());
  EXPECT_EQ(o["wireguard"]["server_conf"], (dir / "data" / "wg-server.conf").string());
  EXPECT_EQ(o["wireguard"]["configs_dir"], (dir / "data" / "clients").string());
  // An endpoint host that was not written is passed on as null, which keeps it distinct from a
  // written text value.
  EXPECT_TRUE(o["wireguard"]["endpoint_host"].is_null());
  // IPv6 off (the default) adds nothing to the agent's map; on, the agent hears it.
  EXPECT_FALSE(c.ipv6());
  EXPECT_FALSE(o["wireguard"].contains("ipv6"));
  // This overwrites the same config.ini, so the earlier Config and its overrides are not consulted
  // after this point. The key and value are in mixed case and still switch IPv6 on.
  Config six(dir.write("config.ini", "[wireguard]\nIPv6 = On\n"));
  EXPECT_TRUE(six.ipv6());
  EXPECT_EQ(six.agent_overrides()["wireguard"]["ipv6"], "on");
  EXPECT_TRUE(ostrel::Settings(six.agent_overrides()).ipv6());
}

TEST(Config, MalformedLinesWarnAndWrongValuesAreNamedErrors) {
  TempDir dir;
  auto f = dir.write("config.ini",
                     "orphan = 1\n[backend]\ntimeout = quince\nverify_ssl = quizas\njust words\n"
                     "[session\n[wireguard]\nlisten_port = 51821\n");
  Config c(f);
  // The unclosed section header must not spoil what follows: [wireguard] on the next line still
  // opens, and its port 51821 is read at the end of the test.
  EXPECT_EQ(c.warnings().size(), 3u) << "the orphan key, the line without a value, the broken section";
  ASSERT_EQ(c.errors().size(), 2u);
  EXPECT_EQ(c.errors()[0].key(), "[backend] timeout");
  EXPECT_EQ(c.errors()[1].key(), "[backend] verify_ssl");
  // The refused keys keep their defaults for whatever still reads them.
  EXPECT_EQ(c.timeout(), 15);
  EXPECT_TRUE(c.verify_ssl());
  EXPECT_EQ(c.listen_port(), 51821);
}

// Each refused value names the file, the key, the value and the accepted
// range; nothing is wrapped, cut or taken as zero.
TEST(Config, BadValuesTable) {
  struct Case {
    const char* ini;
    const char* key;
    // Holds just the start of the accepted text, since the check below is a prefix match; "1-15
    // of" leaves the list of characters open.
    const char* accepted;
  } cases[] = {
      {"[agent]\nupnp_interval = 0\n", "[agent] upnp_interval", "10..3600"},
      {"[agent]\nupnp_interval = -5\n", "[agent] upnp_interval", "10..3600"},
      {"[agent]\nupnp_interval = 2.5\n", "[agent] upnp_interval", "10..3600"},
      {"[agent]\nupnp_interval =\n", "[agent] upnp_interval", "10..3600"},
      {"[network]\nprobe_port = abc\n", "[network] probe_port", "1..65535"},
      {"[network]\nprobe_port = 83635\n", "[network] probe_port", "1..65535"},
      {"[wireguard]\nlisten_port = 99999999999999999999\n", "[wireguard] listen_port", "1..65535"},
      {"[wireguard]\nlisten_port = 0x10\n", "[wireguard] listen_port", "1..65535"},
      {"[wireguard]\ninterface_name = ../wg\n", "[wireguard] interface_name", "1-15 of"},
      {"[wireguard]\nclient_dns = 1.1.1.1\xff\n", "[wireguard] client_dns", "UTF-8, 1 line"},
      {"[backend]\ntimeout = 0\n", "[backend] timeout", "1..300"},
      {"[session]\nremember = quizas\n", "[session] remember", "true/false"},
      {"[session]\nrefresh_minutes = -1\n", "[session] refresh_minutes", "1..1440"},
  };
  // Some rows guard against lenient number parsing: 83635 cut to 16 bits would be the valid port
  // 18099, 0x10 would read as 16, and twenty nines overflow 64 bits. An empty upnp_interval is
  // also an error, unlike an empty data_dir or client_dns.
  TempDir dir;
  for (const auto& c : cases) {
    auto f = dir.write("config.ini", c.ini);
    Config config(f);
    // Stops the test on any other count, because front() on an empty list would be undefined.
    ASSERT_EQ(config.errors().size(), 1u) << c.ini;
    const SettingsError& e = config.errors().front();
    EXPECT_EQ(e.file(), f.string());
    EXPECT_EQ(e.key(), c.key);
    EXPECT_EQ(e.accepted().rfind(c.accepted, 0), 0u) << e.accepted();
    std::string what = e.what();
    for (const std::string& part : {f.string(), std::string(c.key), e.value(), e.accepted()})
      EXPECT_NE(what.find(part), std::string::npos) << what;
  }
  auto f = dir.write("config.ini", "[wireguard]\nclient_dns = " + std::string(100000, '8') + "\n");
  Config huge(f);
  ASSERT_EQ(huge.errors().size(), 1u);
  // The value alone is 100000 characters, so a message under 300 shows that it is shortened before
  // being quoted.
  EXPECT_LT(std::string(huge.errors().front().what()).size(), 300u);
}

TEST(Config, BaseFolderInsideAMacBundleIsResources) {
  TempDir dir;
  fs::create_directories(dir / "Veltra.app" / "Contents" / "MacOS");
  fs::create_directories(dir / "Veltra.app" / "Contents" / "Resources");
  // The argument is the folder that holds the executable. Inside a bundle the answer is the
  // sibling Resources folder; dir / "bin" is never created and comes back unchanged.
  EXPECT_EQ(base_dir_for(dir / "Veltra.app" / "Contents" / "MacOS"), dir / "Veltra.app" / "Contents" / "Resources");
  EXPECT_EQ(base_dir_for(dir / "bin"), dir / "bin");
  // Assets may be absent where the tests run, so this fails only if the path exists and is not a
  // folder.
  EXPECT_TRUE(fs::is_directory(assets_dir()) || !fs::exists(assets_dir()));
}
