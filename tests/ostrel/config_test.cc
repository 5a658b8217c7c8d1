/*
 * Checks how settings are read, defaulted, validated and turned into paths, addresses and IDs. A
 * Settings object comes either from a JSON map held in memory or from a YAML file that
 * Settings::load reads and overlays with overrides; both routes end in the same typed accessors,
 * which the tests compare with expected values. Files live in a temporary directory per test,
 * apart from the legacy key test, which writes to a fixed system path. Platform and environment
 * overrides are scope guards, so the braces around a group of checks decide how long an override
 * lasts.
 */
#include "ostrel/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "base/files.h"
#include "temp_dir.h"

using namespace ostrel;
using veltra::Os;
using veltra::ScopedOs;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

namespace {
// The nested braces build the map {"backend": {"url": url}}; dropping one pair would turn the
// inner map into a plain array.
Settings with_url(const std::string& url) { return Settings(Json{{"backend", {{"url", url}}}}); }
}  // namespace

TEST(Settings, BackendAddressesFromUrl) {
  struct Case {
    std::string url, host;
    bool secure;
    std::string http, ws;
  } cases[] = {
      {"http://127.0.0.1:5000/", "127.0.0.1:5000", false, "http://127.0.0.1:5000/api/x",
       "ws://127.0.0.1:5000/ws/add-client/"},
      {"wss://backend.example", "backend.example", true, "https://backend.example/api/x",
       "wss://backend.example/ws/add-client/"},
      {"backend.example", "backend.example", true, "https://backend.example/api/x",
       "wss://backend.example/ws/add-client/"},
      {"  ws://h:1//  ", "h:1", false, "http://h:1/api/x", "ws://h:1/ws/add-client/"},
      {"https://h/base/", "h/base", true, "https://h/base/api/x", "wss://h/base/ws/add-client/"},
  };
  for (const auto& c : cases) {
    Settings s = with_url(c.url);
    EXPECT_EQ(s.backend_host(), c.host) << c.url;
    EXPECT_EQ(s.backend_secure(), c.secure) << c.url;
    EXPECT_EQ(s.http_url("/api/x"), c.http) << c.url;
    // Extra leading slashes in the path collapse to one, and the ws_url call below shows that a
    // path without any gains one.
    EXPECT_EQ(s.http_url("//api/x"), c.http) << c.url;
    EXPECT_EQ(s.ws_url("ws/add-client/"), c.ws) << c.url;
  }
  EXPECT_EQ(Settings().backend_host(), "api.veltra.net");
  // `backend: {url: }` in YAML is a null: the default backend, never a host named after it.
  EXPECT_EQ(Settings(Json{{"backend", {{"url", nullptr}}}}).backend_host(), "api.veltra.net");
}

// Covers the three layers in order of strength: overrides beat the file, and the file beats the
// defaults.
TEST(Settings, LoadMergesOverridesDeeplyAndHonoursVeltraConfig) {
  TempDir dir;
  auto file = dir.write("config.yaml", "backend:\n  url: https://file.example\n  verify_ssl: false\nwireguard:\n  keepalive: 30\n");
  // The override replaces backend.url alone. Its sibling verify_ssl and the wireguard section
  // still come from the file, which a shallow merge of "backend" would have lost.
  Settings s = Settings::load(file, Json{{"backend", {{"url", "http://127.0.0.1:9"}}}});
  EXPECT_EQ(s.backend_host(), "127.0.0.1:9");
  EXPECT_FALSE(s.verify_ssl());
  EXPECT_EQ(s.keepalive(), 30);
  EXPECT_EQ(s.path(), file);

  {
    // Without a path argument, load falls back to default_config_path, which takes its answer from
    // this variable.
    ScopedEnv env("VELTRA_CONFIG", file.c_str());
    EXPECT_EQ(default_config_path(), file);
    EXPECT_EQ(Settings::load().keepalive(), 30);
  }
  {
    // An empty variable counts as unset, so the path goes back to the data directory instead of
    // becoming an empty path.
    ScopedEnv env("VELTRA_CONFIG", "");
    EXPECT_EQ(default_config_path(), default_data_dir() / "config.yaml");
  }
  // A missing file is all defaults; a malformed one is a settings error.
  EXPECT_EQ(Settings::load(dir / "none.yaml").keepalive(), 25);
  // The bracket opened on the first line is still open when the closing brace arrives, so the
  // parser fails before any key is checked.
  auto bad = dir.write("bad.yaml", "backend: [1, 2\n  url: }\n");
  EXPECT_THROW(Settings::load(bad), SettingsError);
}

// The variable points at a real file with a different interface name, so any read of it would show
// up as "from-file" instead of "wg0".
TEST(Settings, BuiltFromAMapNeverReadsTheFile) {
  TempDir dir;
  auto file = dir.write("config.yaml", "wireguard:\n  interface: from-file\n");
  ScopedEnv env("VELTRA_CONFIG", file.c_str());
  EXPECT_EQ(Settings(Json::object()).wg_interface(), "wg0");
  EXPECT_EQ(Settings(Json{{"wireguard", {{"interface", "wg-server"}}}}).wg_interface(), "wg-server");
}

TEST(DeepUpdate, MapsMergeEverythingElseReplaces) {
  Json base = {{"a", {{"x", 1}, {"y", 2}}}, {"l", {1, 2}}, {"n", 5}};
  // Inside "a", y goes from 2 to 3, z is added and x survives. The list [1, 2] becomes [9] with no
  // joining of elements, and the null overwrites 5 while the key stays in the map.
  _deep_update(base, Json{{"a", {{"y", 3}, {"z", 4}}}, {"l", {9}}, {"n", nullptr}, {"new", "v"}});
  EXPECT_EQ(base, (Json{{"a", {{"x", 1}, {"y", 3}, {"z", 4}}}, {"l", {9}}, {"n", nullptr}, {"new", "v"}}));
}

// With a path alone, get returns an optional, so a key holding null (has a value, and it is null)
// differs from a missing key (no value). With a second argument it returns a plain value.
TEST(Settings, GetWalksMapsAndTellsNullFromAbsent) {
  Settings s(Json{{"a", {{"b", nullptr}, {"c", "x"}}}, {"s", "text"}});
  EXPECT_TRUE(s.get({"a", "b"}).has_value());
  EXPECT_TRUE(s.get({"a", "b"})->is_null());
  // The fallback "d" is for absent keys only; a key that is present with null gives back null.
  EXPECT_EQ(s.get({"a", "b"}, "d"), nullptr);
  EXPECT_FALSE(s.get({"a", "zz"}).has_value());
  // Stepping into a string as if it were a map is not an error: the walk ends and the fallback is
  // returned.
  EXPECT_EQ(s.get({"s", "deeper"}, "d"), "d");
  EXPECT_EQ(s.get({"a", "c"}, "d"), "x");
}

TEST(Settings, PerPlatformDefaults) {
  TempDir dir;
  {
    ScopedOs os(Os::Linux);
    // The backend is named because it affects other answers: with pivpn, configs_dir and
    // device_type take different values, as a later test checks.
    Settings s(Json{{"data_dir", dir.path().string()}, {"wireguard", {{"backend", "native"}}}});
    EXPECT_EQ(s.wg_interface(), "wg0");
    EXPECT_EQ(s.server_conf(), "/etc/wireguard/wg0.conf");
    EXPECT_EQ(s.configs_dir(), dir / "clients");
    EXPECT_EQ(s.device_type(), "Linux");
    EXPECT_EQ(Settings().data_dir(), "/etc/veltra");
  }
  {
    ScopedOs os(Os::Windows);
    // With no PROGRAMDATA value, the data directory falls back to C:\ProgramData.
    ScopedEnv pd("PROGRAMDATA", nullptr);
    Settings s;
    // Comparing strings pins down the backslashes. On a POSIX host a backslash is an ordinary
    // character, and joining with the path operator would have put a forward slash there.
    EXPECT_EQ(s.data_dir().string(), "C:\\ProgramData\\Veltra");
    EXPECT_EQ(s.wg_interface(), "wg-server");
    EXPECT_EQ(s.server_conf().string(), "C:\\ProgramData\\Veltra\\wg-server.conf");
    EXPECT_EQ(s.key_file().string(), "C:\\ProgramData\\Veltra\\token");
    EXPECT_EQ(s.upnp_conf().string(), "C:\\ProgramData\\Veltra\\UPNP_conf.yaml");
    EXPECT_EQ(s.wg_backend(), "native");
    EXPECT_EQ(s.device_type(), "Windows");
    // This second guard covers the first until the block ends, and guards unwind in reverse order.
    // A new Settings is built so that the changed variable is taken into account.
    ScopedEnv pd2("PROGRAMDATA", "D:\\Data");
    EXPECT_EQ(Settings().data_dir().string(), "D:\\Data\\Veltra");
  }
  {
    ScopedOs os(Os::Mac);
    Settings s(Json{{"wireguard", {{"backend", "native"}}}});
    EXPECT_EQ(s.data_dir(), "/Library/Application Support/Veltra");
    EXPECT_EQ(s.server_conf(), "/etc/wireguard/wg0.conf");
    EXPECT_EQ(s.device_type(), "Darwin");
  }
}

// An empty string for endpoint_host, device_type or smtp.host behaves as if the key were missing.
// The backend name is matched without regard to case and reported in lower case.
TEST(Settings, ExplicitValuesAndEmptyValuesCountingAsAbsent) {
  TempDir dir;
  Settings s(Json{{"data_dir", dir.path().string()},
                  {"wireguard",
                   {{"backend", "PIVPN"}, {"endpoint_host", ""}, {"interface", "wgx"}, {"keepalive", "40"}}},
                  {"device_type", ""},
                  {"smtp", {{"host", ""}, {"port", 25}}}});
  EXPECT_EQ(s.wg_backend(), "pivpn");
  // The data directory set above does not move this path: the pivpn backend uses its fixed legacy
  // directory.
  EXPECT_EQ(s.configs_dir(), LEGACY_CONFIGS_DIR);
  EXPECT_EQ(s.device_type(), "Zero2");
  EXPECT_FALSE(s.endpoint_host().has_value());
  EXPECT_EQ(s.server_conf(), "/etc/wireguard/wgx.conf");
  EXPECT_EQ(s.keepalive(), 40);
  // The port alone does not make a mail section usable; without a host the whole section is
  // reported as absent.
  EXPECT_FALSE(s.smtp().has_value());
  EXPECT_TRUE(Settings(Json{{"smtp", {{"host", "mail"}}}}).smtp().has_value());
  EXPECT_THROW(Settings(Json{{"smtp", "mail"}}), SettingsError) << "a section that is not a map";
  // A floating-point number is accepted when it has no fraction, so 5353.0 passes, while the table
  // of bad values refuses 2.5.
  EXPECT_EQ(Settings(Json{{"network", {{"probe_port", 5353.0}}}}).probe_port(), 5353);
  // The section comes back normalised: "2525" becomes a number, "off" becomes false, and use_ssl
  // and verify_ssl are filled in although the input lacks them.
  Json mail = *Settings(Json{{"smtp", {{"host", "mail"}, {"port", "2525"}, {"use_tls", "off"}}}}).smtp();
  EXPECT_EQ(mail, (Json{{"host", "mail"}, {"port", 2525}, {"use_ssl", false}, {"use_tls", false},
                        {"verify_ssl", true}}))
      << "typed, with its defaults";
}

// Every value of config.yaml is checked when it is loaded: a refused one names
// the file, the key, the value and what is accepted, before anything runs
// with it (an add that writes half a client, a probe that waits for ever).
TEST(Settings, BadValuesAreRefusedAtLoadWithANamedError) {
  // Each row is a whole file with one bad value. The numeric rows include 1e300 and
  // 18446744073709551615 (2^64 - 1), which do not fit a signed 64-bit integer and must be refused,
  // not wrapped into range. For keepalive, even an empty string or a null is an error, unlike the
  // text keys where they count as absent.
  struct Case {
    const char* yaml;
    const char* key;
    const char* accepted;
    const char* shown;  // part of the value as the error repeats it
  } cases[] = {
      {"wireguard:\n  keepalive: abc\n", "wireguard.keepalive", "0..65535", "\"abc\""},
      {"wireguard:\n  keepalive: 70000\n", "wireguard.keepalive", "0..65535", "70000"},
      {"wireguard:\n  keepalive: -5\n", "wireguard.keepalive", "0..65535", "-5"},
      {"wireguard:\n  keepalive: 2.5\n", "wireguard.keepalive", "0..65535", "2.5"},
      {"wireguard:\n  keepalive: \"\"\n", "wireguard.keepalive", "0..65535", "\"\""},
      {"wireguard:\n  keepalive:\n", "wireguard.keepalive", "0..65535", "null"},
      {"wireguard:\n  keepalive: 1e300\n", "wireguard.keepalive", "0..65535", "1e+300"},
      {"wireguard:\n  keepalive: 18446744073709551615\n", "wireguard.keepalive", "0..65535", "18446744073709551615"},
      {"network:\n  probe_port: abc\n", "network.probe_port", "1..65535", "\"abc\""},
      {"network:\n  probe_port: 83635\n", "network.probe_port", "1..65535", "83635"},
      {"network:\n  probe_port: 0\n", "network.probe_port", "1..65535", "0"},
      {"backend:\n  verify_ssl: quizas\n", "backend.verify_ssl", "true/false/yes/no/on/off/1/0", "quizas"},
      {"wireguard:\n  backend: wireguard\n", "wireguard.backend", "auto/native/pivpn", "wireguard"},
      {"wireguard:\n  interface: ../../etc/x\n", "wireguard.interface", "1-15 of A-Z a-z 0-9 _ = + . -",
       "../../etc/x"},
      {"wireguard:\n  interface: -wg\n", "wireguard.interface", "1-15 of A-Z a-z 0-9 _ = + . -, not first -", "-wg"},
      {"wireguard:\n  interface: wg-this-is-far-too-long\n", "wireguard.interface", "1-15 of A-Z a-z 0-9 _ = + . -",
       "wg-this"},
      // A line break would add lines of its own to every client's file.
      {"wireguard:\n  dns: \"1.1.1.1\\nPostUp = touch /tmp/x\"\n", "wireguard.dns", "UTF-8, 1 line, <= 1024 bytes",
       "1.1.1.1\\x0a"},
      {"wireguard:\n  dns: \"\xff\xfe\"\n", "wireguard.dns", "UTF-8, 1 line, <= 1024 bytes", "\\xff"},
      {"wireguard:\n  endpoint_host: [a, b]\n", "wireguard.endpoint_host", "UTF-8, 1 line, <= 1024 bytes", "[\"a\""},
      {"smtp:\n  host: mail\n  port: 99999\n", "smtp.port", "1..65535", "99999"},
      {"relay:\n  enabled: 2\n", "relay.enabled", "true/false/yes/no/on/off/1/0", "2"},
      {"network:\n  ip_echo_services: {a: b}\n", "network.ip_echo_services", "list or comma-separated", "{"},
      {"wireguard: 5\n", "wireguard", "map", "5"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same file is rewritten for every row, so each load must read it from disk again.
    auto file = dir.write("config.yaml", c.yaml);
    try {
      Settings::load(file);
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.file(), file.string()) << c.yaml;
      EXPECT_EQ(e.key(), c.key) << c.yaml;
      // Searching backwards from position 0 can match only at the start, so this means "begins
      // with". That lets a row give just the first part of a long description.
      EXPECT_EQ(e.accepted().rfind(c.accepted, 0), 0u) << c.yaml << " -> " << e.accepted();
      EXPECT_NE(e.value().find(c.shown), std::string::npos) << c.yaml << " -> " << e.value();
      std::string what = e.what();
      // The four parts are also required in the message itself, since that text may be all a user
      // gets to see.
      for (const std::string& part : {file.string(), std::string(c.key), e.value(), e.accepted()})
        EXPECT_NE(what.find(part), std::string::npos) << what;
    }
  }
  // Huge: the error stays readable.
  auto file = dir.write("config.yaml", "wireguard:\n  dns: " + std::string(5000, 'x') + "\n");
  try {
    Settings::load(file);
    ADD_FAILURE() << "a 5000-byte dns was accepted";
  } catch (const SettingsError& e) {
    // The value exceeds the 1024-byte limit, and the message gives its length, "5000 bytes",
    // because repeating the value would break this bound.
    EXPECT_LT(std::string(e.what()).size(), 300u);
    EXPECT_NE(std::string(e.what()).find("5000 bytes"), std::string::npos) << e.what();
  }
  // Not YAML at all: a settings error too, naming the file.
  file = dir.write("config.yaml", "wireguard: [\n");
  try {
    Settings::load(file);
    ADD_FAILURE() << "broken YAML was accepted";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

// Values that look odd but are what the keys mean load as such.
TEST(Settings, AcceptedValuesTravelTyped) {
  TempDir dir;
  // Holds the boundary and spelling cases: a quoted zero, a mixed-case backend name, padded text,
  // the highest port, and booleans written as yes, "off" and 0.
  auto file = dir.write("config.yaml",
                        "wireguard:\n  keepalive: \"0\"\n  backend: Native\n  dns: \"  9.9.9.9  \"\n"
                        "network:\n  probe_port: 65535\n  ip_echo_services: \"https://a, , https://b\"\n"
                        "relay:\n  auto_direct: yes\n  enabled: \"off\"\nfirewall:\n  manage: 0\n");
  Settings s = Settings::load(file);
  EXPECT_EQ(s.keepalive(), 0);
  EXPECT_EQ(s.wg_backend(), "native");
  EXPECT_EQ(s.client_dns(), "9.9.9.9");
  EXPECT_EQ(s.probe_port(), 65535);
  // The text is split at commas, each piece is trimmed and the blank piece in the middle is
  // dropped, leaving two entries.
  EXPECT_EQ(s.ip_echo_services(), (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_TRUE(s.relay_auto_direct());
  EXPECT_FALSE(s.relay_enabled());
  EXPECT_FALSE(s.firewall_manage());
  // A null where a text goes is the default, never the text "None".
  EXPECT_EQ(Settings(Json{{"wireguard", {{"dns", nullptr}}}, {"backend", {{"url", nullptr}}}}).client_dns(),
            "1.1.1.1, 8.8.8.8");
  EXPECT_EQ(Settings(Json{{"backend", {{"url", nullptr}}}}).backend_host(), "api.veltra.net");
}

TEST(Settings, LegacyPathsAreUsedOnlyWhenTheDataDirectoryFileIsMissing) {
  // The legacy locations are fixed system paths; only check them where this
  // test may create them (root) and they do not exist already.
  if (geteuid() != 0 || fs::exists(LEGACY_KEY_FILE)) GTEST_SKIP() << "needs root and no " << LEGACY_KEY_FILE;
  TempDir dir;
  Settings s(Json{{"data_dir", dir.path().string()}});
  // The same Settings object is asked three times while files appear, so the choice is made on
  // each call. With neither file present the answer is the data directory, which is where a new
  // key belongs.
  EXPECT_EQ(s.key_file(), dir / "token");
  veltra::write_file_atomic(LEGACY_KEY_FILE, "k");
  EXPECT_EQ(s.key_file(), LEGACY_KEY_FILE);
  // Both files exist now, and the one in the data directory wins.
  dir.write("token", "k2");
  EXPECT_EQ(s.key_file(), dir / "token");
  // The legacy file is a real system path outside the temporary directory. Left behind, it would
  // make the next run skip this test.
  fs::remove(LEGACY_KEY_FILE);
  {
    ScopedOs os(Os::Windows);
    EXPECT_EQ(Settings(Json{{"data_dir", "C:\\D"}}).key_file().string(), "C:\\D\\token");
  }
}

TEST(Settings, DeviceIdIsCreatedOnceAndSurvives) {
  TempDir dir;
  // A file with nothing but white space counts as having no ID, so a new one must be created over
  // it.
  dir.write("data/device_id", "  \n ");
  Settings s(Json{{"data_dir", (dir / "data").string()}});
  std::set<std::string> seen;
  std::mutex m;
  std::vector<std::thread> threads;
  // Eight threads race to create the ID, each through its own temporary copy of s. The mutex
  // guards only the set; the calls to device_id are left to overlap.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto id = Settings(s).device_id();
      std::lock_guard lock(m);
      seen.insert(id);
    });
  for (auto& t : threads) t.join();
  // Two entries would mean that one thread returned an ID which another then replaced. This is an
  // ASSERT because the next line dereferences the first element.
  ASSERT_EQ(seen.size(), 1u);
  const std::string id = *seen.begin();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In a UUID written without dashes, 8 + 4 digits come before the version digit, which puts it at
  // index 12. Version 4 is the random kind.
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(veltra::read_file(dir / "data" / "device_id"), id);
  EXPECT_EQ(s.device_id(), id);
  // An ID from the settings is used as given, and a number is turned into text.
  EXPECT_EQ(Settings(Json{{"device_id", 1234}}).device_id(), "1234");
}

TEST(Settings, DeviceIdFallsBackToTheHostNameUuid) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the data directory fails
  // even for root, which permissions alone would not ensure.
  auto blocker = dir.write("file", "");
  Settings s(Json{{"data_dir", (blocker / "data").string()}});
  std::string id = s.device_id();
  // Nothing can be stored here, so the ID is derived from the host name. That keeps it the same
  // from call to call, where a random one would change.
  EXPECT_EQ(id, uuid5_dns_hex(host_name()));
  EXPECT_EQ(id[12], '5');
  EXPECT_EQ(s.device_id(), id);
  // RFC 4122 example value for the DNS namespace.
  EXPECT_EQ(uuid5_dns_hex("python.org"), "886313e13b8a53729b900c9aee199e5d");
}

TEST(FindExecutable, SearchPathThenExtraDirectories) {
  TempDir dir;
  auto tool = dir.write("extra/mytool.exe", "");
  EXPECT_TRUE(find_executable("sh").has_value());
  // The bare name matches "mytool.exe", and the directory that does not exist is passed over
  // without an error.
  EXPECT_EQ(find_executable("mytool", {dir / "nothing", dir / "extra"}), tool.string());
  EXPECT_FALSE(find_executable("veltra-no-such-tool", {dir.path()}).has_value());
}

TEST(Settings, NetworkHostsAreSettings) {
  Settings d;
  EXPECT_EQ(d.ip_echo_services().size(), 3u);
  EXPECT_EQ(d.probe_host(), "8.8.8.8");
  EXPECT_EQ(d.probe_port(), 53);
  Settings s(Json{{"network",
                   {{"ip_echo_services", {"http://127.0.0.1:1", "http://127.0.0.1:2"}},
                    {"probe_host", "127.0.0.1"},
                    {"probe_port", "9"},
                    {"dynv6_url", "http://127.0.0.1:3/"}}}});
  EXPECT_EQ(s.ip_echo_services(), (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
  EXPECT_EQ(s.probe_host(), "127.0.0.1");
  EXPECT_EQ(s.probe_port(), 9);
  // The trailing slash is dropped here too, as it is for the backend address.
  EXPECT_EQ(s.dynv6_url(), "http://127.0.0.1:3");
}
