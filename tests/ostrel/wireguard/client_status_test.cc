// Client status (connected_clients) and the PiVPN backend, with scripted tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/wireguard/backend.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

namespace fs = std::filesystem;
using veltra::Argv;
using veltra::Json;
using veltra::testing::fail;
using veltra::testing::FakeProcessRunner;
using veltra::testing::ok;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

// Local time is UTC for the duration of a test.
class UtcZone {
 public:
  // The tz_ member is set up before this body runs, so tzset() already reads UTC; times formatted
  // through the C library then match the fixed strings below on a machine in any zone.
  UtcZone() : tz_("TZ", "UTC") { tzset(); }
  ~UtcZone() { tzset(); }

 private:
  ScopedEnv tz_;
};

// The unit is picked before rounding: 1048575 is one byte short of 1 MiB, so it stays in KiB and
// 1023.999 rounds up to 1024.0. TiB is the last unit, so 2048 TiB is not turned into a larger one.
TEST(ClientStatusFormat, HumanBytesAndLastSeen) {
  struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {{0, "0B"},           {1023, "1023B"},         {1024, "1.0KiB"},
               {1536, "1.5KiB"},    {1048575, "1024.0KiB"},  {5ll << 30, "5.0GiB"},
               {2048ll << 40, "2048.0TiB"}};
  for (const auto& c : cases) EXPECT_EQ(_human_bytes(c.bytes), c.text) << c.bytes;
  UtcZone utc;
  // Zero means that no handshake is known; it must not be shown as a date in 1970.
  EXPECT_EQ(_last_seen(0), "never");
  EXPECT_EQ(_last_seen(1709662062), "Mar 05 2024 - 18:07:42");
}

// A native backend over a server file with two named peers, phone and laptop. Tests script what wg
// answers and write the registry themselves, so each chooses what is live and what is only
// remembered.
class ClientStatus : public ::testing::Test {
 protected:
  ClientStatus() : path_("PATH", (dir_ / "bin").c_str()), os_(veltra::Os::Linux), scoped_(fake_) {
    // The file is empty: it only has to be found on PATH and be executable, since the answers come
    // from fake_.
    auto p = dir_.write("bin/wg", "");
    fs::permissions(p, fs::perms::owner_all);
    wg_ = p.string();
    dir_.write("wgs.conf", "[Interface]\nPrivateKey = x\nAddress = 10.8.0.1/24\n"
                           "\n### begin phone\n[Peer]\nPublicKey = PHONEKEY0000\nAllowedIPs = 10.8.0.2/32\n### end phone\n"
                           "\n### begin laptop\n[Peer]\nPublicKey = LAPTOPKEY000\nAllowedIPs = 10.8.0.3/32\n### end laptop\n");
    fake_.strict();
  }
  NativeBackend backend() const {
    return NativeBackend(Settings(Json{{"wireguard",
                                        {{"backend", "native"},
                                         {"interface", "wgs"},
                                         {"server_conf", (dir_ / "wgs.conf").string()},
                                         {"configs_dir", (dir_ / "clients").string()}}}}));
  }
  Json registry() const { return Json::parse(veltra::read_file(dir_ / "clients" / "clients.json").value_or("{}")); }

  // Members are built in the order declared here: dir_ has to come before path_, whose value is a
  // folder inside it, and fake_ before scoped_, which is given it.
  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs os_;
  UtcZone utc_;
  FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
  std::string wg_;
};

TEST_F(ClientStatus, LiveDumpNamesPeersAndRemembersHandshakes) {
  const std::int64_t now = 1709662062;
  dir_.write("clients/clients.json",
             R"({"phone": {"public_key": "PHONEKEY0000", "address": "10.8.0.2", "created": "2024-03-01",)"
             R"( "expires": null, "last_handshake": 1709000000}, "laptop": null})");
  fake_.on({wg_, "show", "wgs"}, ok());
  // The first row describes the interface. Peer rows have eight tab-separated fields: key,
  // preshared key, endpoint, allowed addresses, last handshake, bytes received, bytes sent and
  // keepalive. The laptop row has empty counters and the last row is too short, so the list must
  // accept the first and drop the second.
  fake_.on({wg_, "show", "wgs", "dump"},
           ok("priv\tpub\t51820\toff\n"
              "PHONEKEY0000\tpsk\t192.0.2.7:4242\t10.8.0.2/32\t" + std::to_string(now - 300) + "\t1536\t0\t25\n"
              "LAPTOPKEY000\tpsk\t(none)\t10.8.0.3/32\t0\t\t\toff\n"
              "STRANGERKEY1\tpsk\t198.51.100.1:1\t10.8.0.9/32,fd00::9/128\t" + std::to_string(now - 301) +
              "\t1024\t2048\toff\n"
              "short\tline\n"));
  Json list = backend()._connected_clients(now);
  ASSERT_EQ(list.size(), 3u);
  // Comparing the dumped text fixes the order of the keys as well as their values. The handshake
  // is exactly 300 s old, which still counts as connected; the stranger's, at 301 s, does not.
  EXPECT_EQ(list[0].dump(), R"({"Name":"phone","Remote IP":"192.0.2.7:4242","Virtual IP":"10.8.0.2",)"
                            R"("Bytes Received":"1.5KiB","Bytes Sent":"0B","Last Seen":"Mar 05 2024 - 18:02:42",)"
                            R"("Last Handshake":1709661762,"connected":true})");
  // Never shook hands in this run: live 0, not connected, "never" (nothing remembered).
  EXPECT_EQ(list[1]["Name"], "laptop");
  EXPECT_EQ(list[1]["Remote IP"], "-");
  EXPECT_EQ(list[1]["Last Seen"], "never");
  EXPECT_EQ(list[1]["Last Handshake"], 0);
  EXPECT_EQ(list[1]["connected"], false);
  // Not in the server file: the first 8 characters of its key; 301 s is too old.
  EXPECT_EQ(list[2]["Name"], "STRANGER");
  EXPECT_EQ(list[2]["Virtual IP"], "10.8.0.9");
  EXPECT_EQ(list[2]["connected"], false);

  Json reg = registry();
  // The live time, 1709661762, is later than the stored 1709000000 and so replaces it.
  EXPECT_EQ(reg["phone"]["last_handshake"], now - 300);
  EXPECT_EQ(reg["phone"]["address"], "10.8.0.2");  // the rest of the entry kept
  // A peer missing from the server file is remembered too, under the same shortened name that the
  // list shows.
  EXPECT_EQ(reg["STRANGER"]["last_handshake"], now - 301);

  // After a restart of the interface, the remembered time still shows.
  fake_.on({wg_, "show", "wgs", "dump"},
           ok("priv\tpub\t51820\toff\nPHONEKEY0000\tpsk\t(none)\t10.8.0.2/32\t0\t0\t0\t25\n"));
  fs::remove(dir_ / "clients" / "clients.json.tmp");
  auto before = fs::last_write_time(dir_ / "clients" / "clients.json");
  // backend() builds a new object here, so the remembered time can only come from the registry
  // file. The live value is now 0 and must neither hide nor overwrite it.
  list = backend()._connected_clients(now + 86400);
  EXPECT_EQ(list[0]["Last Seen"], "Mar 05 2024 - 18:02:42");
  EXPECT_EQ(list[0]["connected"], false);
  EXPECT_EQ(fs::last_write_time(dir_ / "clients" / "clients.json"), before);  // nothing newer: not rewritten
}

TEST_F(ClientStatus, StoppedInterfaceGivesTheRememberedListSortedByName) {
  // The entries are out of order and one is null: the list has to be sorted, and a null entry
  // still gets a row, filled with placeholders.
  dir_.write("clients/clients.json",
             R"({"zeta": {"address": "10.8.0.4", "last_handshake": 1709662062}, "alpha": {"address": "10.8.0.2"},)"
             R"( "empty": null})");
  fake_.on({wg_, "show", "wgs"}, fail(1, "Unable to access interface: No such device"));
  Json list = backend().connected_clients();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["Name"], "alpha");
  EXPECT_EQ(list[1].dump(), R"({"Name":"empty","Remote IP":"-","Virtual IP":"-","Bytes Received":"0B",)"
                            R"("Bytes Sent":"0B","Last Seen":"never","Last Handshake":0,"connected":false})");
  // The handshake time survives in the registry, but byte counters do not, so they read 0B while
  // the interface is down.
  EXPECT_EQ(list[2]["Last Seen"], "Mar 05 2024 - 18:07:42");
  EXPECT_EQ(list[2]["Bytes Received"], "0B");

  // The dump failing counts the same; a corrupt registry is an empty one.
  fake_.on({wg_, "show", "wgs"}, ok());
  fake_.on({wg_, "show", "wgs", "dump"}, fail(1));
  EXPECT_EQ(backend().connected_clients().size(), 3u);
  dir_.write("clients/clients.json", "{not json");
  EXPECT_EQ(backend().connected_clients(), Json::array());
}

class PiVPN : public ::testing::Test {
 protected:
  PiVPN() : scoped_(fake_) { fake_.strict(); }
  // The clients folder sits one level down, in home/configs, so that the folder above it, where
  // the input files go, is also inside the temporary folder.
  PiVPNBackend backend() const {
    return PiVPNBackend(Settings(Json{{"wireguard",
                                       {{"backend", "pivpn"},
                                        {"interface", "wg0"},
                                        {"configs_dir", (dir_ / "home" / "configs").string()}}}}));
  }
  TempDir dir_;
  FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
};

TEST_F(PiVPN, AddWritesTheInputFilesThenRunsPivpn) {
  // The files are read inside the fake command, which proves they were complete before pivpn
  // started. A missing file would appear as "?" in the comparison.
  std::vector<std::string> inputs;  // what pivpn finds in the two files when it runs
  fake_.on({"sudo", "pivpn", "wg", "add"}, [&](const Argv&, const veltra::RunOptions&) {
    inputs.push_back(veltra::read_file(dir_ / "home" / "name").value_or("?") +
                     veltra::read_file(dir_ / "home" / "days").value_or("?"));
    return ok();
  });
  auto b = backend();
  EXPECT_EQ(b.home(), dir_ / "home");
  ClientRecord r = b.add_client("phone", 30);
  EXPECT_EQ(r.expires, _add_days(_today(), 30));
  EXPECT_EQ(r.conf_path, dir_ / "home" / "configs" / "phone.conf");
  // Key and address stay empty in the record this backend returns; only the name, dates and path
  // are filled in.
  EXPECT_EQ(r.public_key, "");
  EXPECT_EQ(r.address, "");
  // Zero days means expiring today here, whereas the native backend takes 0 as no expiry at all.
  EXPECT_EQ(b.add_client("zero", 0).expires, _today());
  EXPECT_EQ(inputs, (std::vector<std::string>{"phone\n30\n", "zero\n0\n"}));

  // The tool's own message has to reach the caller, with the command and exit status in front and
  // the final newline removed.
  fake_.on({"sudo", "pivpn", "wg", "add"}, fail(1, "", "::: A client with this name already exists\n"));
  try {
    b.add_client("phone");
    FAIL();
  } catch (const WireGuardError& e) {
    EXPECT_STREQ(e.what(), "sudo pivpn wg add fallo (1): ::: A client with this name already exists");
  }
}

// However the folder is written, pivpn's input files go to the folder above
// it: never into the clients folder, where pivpn would not read them.
TEST_F(PiVPN, ConfigsDirIsReadTheSameWithATrailingSeparator) {
  fake_.on({"sudo", "pivpn", "wg", "add"}, ok());
  const fs::path configs = dir_ / "home" / "configs";
  // A path ending in a separator has an empty last part, so its parent_path() is the clients
  // folder itself, not the one above. The spellings also cover repeated separators, "." and "..".
  for (const std::string& written : {configs.string() + "/", configs.string() + "//", (dir_ / "home" / "." / "configs").string(),
                                     (dir_ / "home" / "x" / ".." / "configs" / "").string()}) {
    // Starting each round without the folder keeps a name file from the previous spelling from
    // satisfying the checks.
    fs::remove_all(dir_ / "home");
    PiVPNBackend b(Settings(Json{{"wireguard", {{"backend", "pivpn"}, {"configs_dir", written}}}}));
    EXPECT_EQ(b.configs_dir(), configs) << written;
    EXPECT_EQ(b.home(), dir_ / "home") << written;
    EXPECT_EQ(b.add_client("phone", 7).conf_path, configs / "phone.conf") << written;
    EXPECT_EQ(veltra::read_file(dir_ / "home" / "name"), "phone\n") << written;
    EXPECT_FALSE(fs::exists(configs / "name")) << written;
  }
}

// A leading dash could be taken as an option on the remove command line, separators could lead out
// of the folder, and a newline would add a line to the name file.
TEST_F(PiVPN, NamesThatCouldActAsOptionsOrPathsAreRefused) {
  auto b = backend();
  for (const std::string bad : {"-r", "--help", "a/b", "..\\x", "two\nlines"}) {
    try {
      b.add_client(bad);
      ADD_FAILURE() << bad;
    } catch (const WireGuardError& e) {
      EXPECT_EQ(std::string(e.what()), "Nombre de cliente no valido: '" + bad + "'");
    }
    EXPECT_THROW(b.remove_client(bad), WireGuardError);
  }
  // Refusal comes before any side effect: no command was run and no input file was written.
  EXPECT_TRUE(fake_.commands().empty());
  EXPECT_FALSE(fs::exists(dir_ / "home" / "name"));
}

TEST_F(PiVPN, RemoveListStatusAndRunning) {
  fake_.on({"sudo", "pivpn", "wg", "-r", "-y", "phone"}, ok());
  fake_.on({"sudo", "pivpn", "wg", "-r", "-y", "ghost"}, fail(1, "::: ghost does not exist"));
  // The status command exits with 1 here, yet its text is still returned, as one JSON string
  // rather than the array the native backend gives.
  fake_.on({"sudo", "pivpn", "wg", "-c"}, fail(1, "", "::: Connected Clients List :::\nphone  1.2.3.4\n"));
  fake_.on({"wg", "show", "wg0"}, ok());
  auto b = backend();
  EXPECT_TRUE(b.remove_client("phone"));
  EXPECT_THROW(b.remove_client("ghost"), WireGuardError);
  EXPECT_EQ(b.connected_clients(), Json("::: Connected Clients List :::\nphone  1.2.3.4\n"));
  EXPECT_TRUE(b.is_running());
  // A wg that cannot even be started counts as not running; the failure must not reach the caller
  // as an exception.
  fake_.fail_to_start({"wg"});
  EXPECT_FALSE(b.is_running());

  EXPECT_TRUE(b.list_clients().empty());  // folder missing
  // The list comes from the folder alone: names of the .conf files without their extension,
  // sorted, with other files ignored. A file put there by hand is therefore listed too.
  for (const char* f : {"zed.conf", "alpha.conf", "notes.txt", "by-hand.conf"}) dir_.write(std::string("home/configs/") + f, "");
  EXPECT_EQ(b.list_clients(), (std::vector<std::string>{"alpha", "by-hand", "zed"}));
  EXPECT_EQ(b.asegurar_rutas(), 0);
  // No file of this name exists, and the answer is still true: unlike the native backend, this one
  // does not compare keys.
  EXPECT_TRUE(b.conf_hace_pareja("anything"));
}

}  // namespace
}  // namespace ostrel::wireguard
