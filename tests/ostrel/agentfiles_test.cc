// agent.yaml written, read back and amended; the device record and its description.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/platform.h"
#include "ostrel/agentfiles.h"
#include "ostrel/provisioning.h"  // describe_device of a typed device
#include "temp_dir.h"

namespace ostrel {
namespace {

using veltra::testing::TempDir;

// Turns a device record into agent.yaml and the ports file, reads the credentials back and amends
// them with the relay endpoint, all in a temporary folder. settings() builds a new object on each
// call, so the writing, reading and amending calls share state only through the files on disk.
// Tests either go through write_agent_files or plant raw text with write(), then check the parsed
// content, the raw text, the permissions or the error. The DeviceRecord tests at the end cover the
// payload and the description of a device and do not use this fixture.
class AgentFilesTest : public ::testing::Test {
 protected:
  Settings settings() const {
    // The ports file has a path setting of its own, so it is pointed into the temporary folder
    // separately from data_dir.
    return Settings(Json{{"data_dir", (dir_ / "data").string()}, {"device_id", "dev-1"},
                         {"upnp_conf", (dir_ / "data" / "UPNP_conf.yaml").string()}});
  }
  fs::path file() const { return dir_ / "data" / AGENT_FILE; }
  // Bypasses write_agent_files, so a test can plant content that function would not produce, such
  // as broken YAML.
  void write(const std::string& content) const { dir_.write("data/agent.yaml", content); }

  TempDir dir_;
};

// A full record with more than agent.yaml keeps: state, clients and plan must be dropped, and
// upnp_config goes to the ports file. Tests that need a variant change a copy.
const Json READY = Json::parse(R"({"state": "ready", "device_token": "dt-1", "email": "ana@example.com",
  "ws_token": "gAAAA-ws", "vpn_name": "Casa de Noé", "vpn_port": 51820, "clients": ["a"], "plan": {"name": "x"},
  "upnp_config": [{"Name": "WireGuard", "Port": 51820, "Protocol": "UDP", "Active": true}]})");

TEST_F(AgentFilesTest, WritesTheLinkDataPrivatelyAndReadsItBack) {
  fs::path path = write_agent_files(settings(), READY);
  EXPECT_EQ(path, file());
  // The mask keeps just the nine read, write and execute bits, so special bits cannot upset the
  // comparison.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, veltra::MODE_0600);
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, veltra::MODE_0700);

  // exactly these keys, in this order, nothing else of the record
  Json expected = Json::parse(R"({"device_token": "dt-1", "email": "ana@example.com", "ws_token": "gAAAA-ws",
    "vpn_name": "Casa de Noé", "vpn_port": 51820})");
  Json written = veltra::parse_yaml(veltra::read_file_or_throw(path));
  // Comparing the dumped text makes the order of the keys count, not only their values.
  EXPECT_EQ(written.dump(), expected.dump());
  EXPECT_EQ(load_agent_credentials(settings())->dump(), expected.dump());

  // the ports list became the ports file
  Json ports = veltra::parse_yaml(veltra::read_file_or_throw(dir_ / "data" / "UPNP_conf.yaml"));
  EXPECT_EQ(ports, READY["upnp_config"]);
}

TEST_F(AgentFilesTest, WriteHandlesOptionalAndMissingFields) {
  // ws_token is null but present, which is accepted; the loop at the end of this test shows that
  // leaving the key out is an error. vpn_name and vpn_port may be left out and are then written as
  // null.
  Json minimal = {{"device_token", "t"}, {"email", "e@x"}, {"ws_token", nullptr}};
  write_agent_files(settings(), minimal);
  Json written = veltra::parse_yaml(veltra::read_file_or_throw(file()));
  EXPECT_EQ(written.dump(), R"({"device_token":"t","email":"e@x","ws_token":null,"vpn_name":null,"vpn_port":null})");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "UPNP_conf.yaml"));  // nothing to store

  // ready-made ports text is stored as it is, not as a quoted string
  Json with_text = minimal;
  with_text["upnp_config"] = "- Name: WG\n  Port: 51820\n";
  write_agent_files(settings(), with_text);
  EXPECT_EQ(veltra::read_file_or_throw(dir_ / "data" / "UPNP_conf.yaml"), "- Name: WG\n  Port: 51820\n");

  for (const char* key : {"device_token", "email", "ws_token"}) {
    // A fresh copy each time, so exactly one required key is absent per round.
    Json lacking = READY;
    lacking.erase(key);
    EXPECT_THROW(write_agent_files(settings(), lacking), AgentFilesError) << key;
  }
}

TEST_F(AgentFilesTest, CredentialsNeedTokenAndEmail) {
  struct Case {
    // Both values must be present and not empty: '' and null count as missing. A document that is
    // a list or plain text gives no credentials rather than an error, while unknown keys such as
    // future_key do no harm.
    const char* content;  // nullptr: no file
    bool valid;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"# only a comment\n", false},
      {"device_token: t\nemail: ''\n", false},
      {"device_token: t\n", false},
      {"email: a@b\ndevice_token: null\n", false},
      {"- device_token\n- email\n", false},
      {"just text\n", false},
      {"device_token: t\nemail: a@b\n", true},
      {"device_token: t\nemail: a@b\nclients: null\nfuture_key: {x: 1}\n", true},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so a row without content really runs without one; removing
    // an absent file is not an error.
    fs::remove(file());
    if (c.content) write(c.content);
    EXPECT_EQ(load_agent_credentials(settings()).has_value(), c.valid) << (c.content ? c.content : "(none)");
  }
}

TEST_F(AgentFilesTest, ReadsEscapedAndUnescapedNonAscii) {
  // The same text in three spellings: plain UTF-8, then escapes with upper-case and with
  // lower-case hex digits. In YAML \xE9 names the character U+00E9, not a byte, so it must come
  // back as the two UTF-8 bytes of é. The emoji lies beyond four hex digits and needs the
  // eight-digit \U form.
  struct Case {
    std::string content;
  } cases[] = {
      {"device_token: t\nemail: noé@example.com\nvpn_name: Casa de Noé €😀\n"},
      {"device_token: t\nemail: \"no\\xE9@example.com\"\nvpn_name: \"Casa de No\\xE9 \\u20AC\\U0001F600\"\n"},
      {"device_token: t\nemail: \"no\\u00e9@example.com\"\nvpn_name: \"Casa de No\\u00E9 \\u20ac\\U0001f600\"\n"},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto creds = load_agent_credentials(settings());
    // Stops the test here, because the next lines dereference the optional.
    ASSERT_TRUE(creds) << c.content;
    EXPECT_EQ((*creds)["email"], "noé@example.com") << c.content;
    EXPECT_EQ((*creds)["vpn_name"], "Casa de Noé €😀") << c.content;
  }
}

TEST_F(AgentFilesTest, UnreadableOrBrokenFileIsTheCallersError) {
  write("device_token: [unclosed\n");
  // Unlike a missing file, which yields an empty optional, broken YAML and an unreadable path
  // throw, each with its own type.
  EXPECT_THROW(load_agent_credentials(settings()), veltra::YamlError);
  // The file has to go first, or the folder of the same name could not be created.
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be: cannot be read
  EXPECT_THROW(load_agent_credentials(settings()), veltra::FileError);
}

TEST_F(AgentFilesTest, NullClientListDiffersFromEmptyList) {
  write("device_token: t\nemail: a@b\nclients: null\n");
  EXPECT_TRUE((*load_agent_credentials(settings()))["clients"].is_null());
  write("device_token: t\nemail: a@b\nclients: []\n");
  // Copied out because the loaded document is a temporary that ends with this statement.
  Json clients = (*load_agent_credentials(settings()))["clients"];
  EXPECT_TRUE(clients.is_array() && clients.empty());
}

TEST_F(AgentFilesTest, RecordingTheRelayKeepsEverythingElse) {
  std::string original =
      "device_token: t\nemail: noé@example.com\nws_token: w\nvpn_name: V\nvpn_port: 51820\nclients:\n- a\n- b\nzeta: 1\n";
  write(original);
  _recordar_relay(settings(), "relay.example.net:40001");
  Json after = veltra::parse_yaml(veltra::read_file_or_throw(file()));
  // The amended file is compared as parsed data, so its layout may change, but values and key
  // order may not. The unknown key zeta has to survive too.
  Json before = veltra::parse_yaml(original);
  // A key new to the document goes last, so the amended file must have it at the end; the later
  // null replaces the value in that same place.
  before["relay_endpoint"] = "relay.example.net:40001";
  EXPECT_EQ(after.dump(), before.dump());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, veltra::MODE_0600);

  _recordar_relay(settings(), std::nullopt);  // direct mode: null, key stays in place
  after = veltra::parse_yaml(veltra::read_file_or_throw(file()));
  before["relay_endpoint"] = nullptr;
  EXPECT_EQ(after.dump(), before.dump());

  // missing or broken file: skipped, nothing created or changed
  fs::remove(file());
  _recordar_relay(settings(), "r:1");
  EXPECT_FALSE(fs::exists(file()));
  write("device_token: [broken\n");
  _recordar_relay(settings(), "r:1");
  // Compared as raw text, since this content cannot be parsed.
  EXPECT_EQ(veltra::read_file_or_throw(file()), "device_token: [broken\n");
}

TEST(DeviceRecord, PayloadFieldsInOrder) {
  TempDir dir;
  Settings settings(Json{{"data_dir", dir.path().string()}, {"device_id", "abc123"}});
  // Called without the last two arguments to pin their defaults: a null public key and no
  // replacement.
  Json p = device_payload(settings, 51820);
  std::vector<std::string> keys;
  // Collected by iterating, because looking keys up by name would not reveal their order.
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "agent_version", "listen_port",
                                             "server_public_key", "replace"}));
  EXPECT_EQ(p["device_id"], "abc123");
  // Follows the name of the machine running the test; the cutting itself is tested separately
  // below.
  EXPECT_EQ(p["device_name"], _device_name(host_name()));
  EXPECT_EQ(p["platform"], "Linux");
  EXPECT_EQ(p["agent_version"], "3.0.2");
  EXPECT_EQ(p["listen_port"], 51820);
  EXPECT_TRUE(p["server_public_key"].is_null());
  EXPECT_EQ(p["replace"], false);

  Json q = device_payload(settings, 40000, true, "pubkey=");
  EXPECT_EQ(q["server_public_key"], "pubkey=");
  EXPECT_EQ(q["replace"], true);
  {
    // Overrides the reported system until the end of the block, so the two cases do not affect
    // each other.
    veltra::ScopedOs mac(veltra::Os::Mac, "Darwin");
    EXPECT_EQ(device_payload(settings, 1)["platform"], "Darwin");
  }
  {
    veltra::ScopedOs other(veltra::Os::Other, "");
    // An empty system name falls back to Linux.
    EXPECT_EQ(device_payload(settings, 1)["platform"], "Linux");
  }
}

TEST(DeviceRecord, NameCutToHundredCharacters) {
  struct Case {
    // The limit counts characters, not bytes: 99 h's and two é's are 101 characters in 103 bytes,
    // and the result keeps 100 characters in 101 bytes. A cut at byte 100 would split the first é.
    std::string host, expected;
  } cases[] = {
      {std::string(120, 'h'), std::string(100, 'h')},
      {std::string(100, 'h'), std::string(100, 'h')},
      {"box", "box"},
      {"", ""},
      {std::string(99, 'h') + "éé", std::string(99, 'h') + "é"},  // whole characters
  };
  for (const auto& c : cases) EXPECT_EQ(_device_name(c.host), c.expected) << c.host.size();
}

TEST(DeviceRecord, Description) {
  struct Case {
    // The name is the label, else device_name, else "otro equipo"; an empty or null value counts
    // as absent, so label "" with device_name "pi" gives "pi". An empty last_connection likewise
    // reads "nunca", and a null device is described like an empty one.
    Json device;
    std::string expected;
  } cases[] = {
      {Json::object(), "otro equipo (ultima conexion: nunca)"},
      {nullptr, "otro equipo (ultima conexion: nunca)"},
      {{{"label", "Salón"}, {"device_name", "pi"}, {"last_connection", "2026-01-02 10:00"}},
       "Salón (ultima conexion: 2026-01-02 10:00)"},
      {{{"label", ""}, {"device_name", "pi"}}, "pi (ultima conexion: nunca)"},
      {{{"label", nullptr}, {"last_connection", ""}}, "otro equipo (ultima conexion: nunca)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_device(c.device), c.expected) << c.device.dump();
}

}  // namespace
}  // namespace ostrel
