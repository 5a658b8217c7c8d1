// The native peer backend on files in a temporary folder; `wg` is either
// absent (interface down, keys from OpenSSL) or a fake answering from a script.
#include "ostrel/wireguard/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/wireguard/keys.h"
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

const std::string SERVER_PRIVATE = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const std::string SERVER_PUBLIC = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

std::string server_file(const std::string& address = "10.8.0.1/24", const std::string& extra = "ListenPort = 51820\n") {
  return "[Interface]\nPrivateKey = " + SERVER_PRIVATE + "\nAddress = " + address + "\n" + extra;
}

class Backend : public ::testing::Test {
 protected:
  Backend()
      : path_("PATH", (dir_ / "bin").c_str()), os_(veltra::Os::Linux), scoped_(fake_) {
    fs::create_directories(dir_ / "bin");
    fake_.strict();
  }
  Json settings_data() const {
    return Json{{"data_dir", (dir_ / "data").string()},
                {"wireguard",
                 {{"backend", "native"},
                  {"interface", "wgtest"},
                  {"server_conf", (dir_ / "wgtest.conf").string()},
                  {"configs_dir", (dir_ / "clients").string()},
                  {"endpoint_host", "vpn.example.net"}}}};
  }
  NativeBackend backend(Json data = nullptr) const {
    return NativeBackend(Settings(data.is_null() ? settings_data() : data));
  }
  void write_server(const std::string& text) const { veltra::write_file_atomic(dir_ / "wgtest.conf", text); }
  std::string server_text() const { return veltra::read_file(dir_ / "wgtest.conf").value_or(""); }
  Json registry() const { return Json::parse(veltra::read_file(dir_ / "clients" / "clients.json").value_or("{}")); }
  // Makes `wg` findable; the fake answers its commands.
  std::string wg_tool() {
    auto p = dir_.write("bin/wg", "");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs os_;
  FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
};

TEST_F(Backend, FirstClientOfTheDefaultNetworkWritesAllThreeFiles) {
  write_server(server_file());
  auto b = backend();
  ClientRecord r = b.add_client("phone", 365);
  EXPECT_EQ(r.name, "phone");
  EXPECT_EQ(r.address, "10.8.0.2");
  EXPECT_EQ(r.created, _today());
  EXPECT_EQ(r.expires, _add_days(_today(), 365));
  EXPECT_EQ(r.conf_path, dir_ / "clients" / "phone.conf");
  EXPECT_TRUE(is_valid_key(r.public_key));

  WGConfig server = parse(server_text());
  ASSERT_EQ(server.peers.size(), 1u);
  std::string psk = *server.peers[0].get("PresharedKey");
  // On Linux the network route of the Address reaches every client made here:
  // the file says so, and wg-quick checks no route per peer.
  EXPECT_EQ(server_text(), server_file() + "Table = off\n\n### begin phone\n[Peer]\nPublicKey = " + r.public_key +
                               "\nPresharedKey = " + psk + "\nAllowedIPs = 10.8.0.2/32\n### end phone\n");
  EXPECT_EQ(fs::status(dir_ / "wgtest.conf").permissions() & fs::perms::all, veltra::MODE_0600);

  std::string client = veltra::read_file(*r.conf_path).value();
  std::string client_private = *parse(client).get("PrivateKey");
  EXPECT_EQ(public_from_private(client_private), r.public_key);
  EXPECT_EQ(client, "[Interface]\nPrivateKey = " + client_private +
                        "\nAddress = 10.8.0.2/24\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nPublicKey = " + SERVER_PUBLIC +
                        "\nPresharedKey = " + psk +
                        "\nEndpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n");
  EXPECT_EQ(fs::status(*r.conf_path).permissions() & fs::perms::all, veltra::MODE_0600);

  std::string reg = veltra::read_file(dir_ / "clients" / "clients.json").value();
  EXPECT_EQ(reg, "{\n  \"phone\": {\n    \"public_key\": \"" + r.public_key + "\",\n    \"address\": \"10.8.0.2\",\n" +
                     "    \"created\": \"" + r.created + "\",\n    \"expires\": \"" + *r.expires + "\"\n  }\n}");
  EXPECT_EQ(b.list_clients(), std::vector<std::string>{"phone"});
  EXPECT_TRUE(b.conf_hace_pareja("phone"));
  EXPECT_TRUE(fake_.commands().empty());  // interface down, no wg: nothing run
}

// `Table = off` only where the Address's network routes every peer, only on
// Linux (macOS configures the address point to point and needs a route per
// peer), and never over a Table the file sets itself.
TEST_F(Backend, RoutingIsLeftToTheAddressOnlyWhereItReachesEveryPeer) {
  const std::string lan_peer = "\n### begin office\n[Peer]\nPublicKey = " + generate_keypair().second +
                               "\nAllowedIPs = 10.8.0.9/32, 192.168.7.0/24\n### end office\n";
  struct Case {
    const char* what;
    veltra::Os os;
    std::string file;
    std::optional<std::string> table;  // after an add and a remove
  };
  const Case cases[] = {
      {"a file of its own clients", veltra::Os::Linux, server_file(), "off"},
      {"a peer with a LAN beyond the network", veltra::Os::Linux, server_file() + lan_peer, std::nullopt},
      {"a Table of the file's own", veltra::Os::Linux, server_file("10.8.0.1/24", "Table = 1234\n"), "1234"},
      {"macOS", veltra::Os::Mac, server_file(), std::nullopt},
  };
  for (const auto& c : cases) {
    veltra::ScopedOs os(c.os);
    write_server(c.file);
    auto b = backend();
    b.add_client("phone");
    EXPECT_EQ(parse(server_text()).get("Table"), c.table) << c.what;
    EXPECT_TRUE(b.remove_client("phone"));
    WGConfig after = parse(server_text());
    EXPECT_EQ(after.get("Table"), c.table) << c.what;
    EXPECT_EQ(after.peers.size(), parse(c.file).peers.size()) << c.what;
    fs::remove_all(dir_ / "clients");
  }
}

TEST_F(Backend, AddressesAreTheLowestFreeOnesOfTheServerFile) {
  write_server(server_file() +
               "\n[Peer]\nPublicKey = X\nAllowedIPs = 10.8.0.3/32, 10.8.0.5/32, bogus, fd00::3/128,\n");
  auto b = backend();
  EXPECT_EQ(b.add_client("a").address, "10.8.0.2");
  EXPECT_EQ(b.add_client("b").address, "10.8.0.4");
  EXPECT_EQ(b.add_client("c").address, "10.8.0.6");
  EXPECT_TRUE(b.remove_client("b"));
  EXPECT_EQ(b.add_client("d").address, "10.8.0.4");
  EXPECT_EQ(b.add_client("B").address, "10.8.0.7");  // names are case-sensitive

  // A /30 holds two hosts: the server and one client.
  write_server(server_file("10.9.0.1/30"));
  EXPECT_EQ(b.add_client("only").address, "10.9.0.2");
  EXPECT_THROW(b.add_client("x"), WireGuardError);
}

// Servers set up by hand or by other tools write the Address with a netmask;
// it means the same network as the prefix form.
TEST_F(Backend, ServerAddressWithANetmaskIsItsPrefix) {
  struct Case {
    std::string address, client, client_address;
  } cases[] = {
      {"10.8.0.1/255.255.255.0", "10.8.0.2", "10.8.0.2/24"},
      {"10.9.0.1/255.255.0.0, fd00::1/64", "10.9.0.2", "10.9.0.2/16"},
      {"192.168.7.1/0.0.0.255", "192.168.7.2", "192.168.7.2/24"},  // host-mask form
      {"10.7.0.1/255.255.255.252", "10.7.0.2", "10.7.0.2/30"},
  };
  for (const auto& c : cases) {
    write_server(server_file(c.address));
    fs::remove_all(dir_ / "clients");
    ClientRecord r = backend().add_client("phone");
    EXPECT_EQ(r.address, c.client) << c.address;
    EXPECT_NE(veltra::read_file(dir_ / "clients" / "phone.conf").value_or("").find("\nAddress = " + c.client_address + "\n"),
              std::string::npos)
        << c.address;
  }
}

TEST_F(Backend, RefusalsHappenBeforeAnythingIsWritten) {
  auto b = backend();
  auto error_of = [&](const std::string& name) -> std::string {
    try {
      b.add_client(name);
    } catch (const WireGuardError& e) {
      return e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("value error: ") + e.what();
    }
    return "(added)";
  };
  EXPECT_EQ(error_of("phone"), "No existe la configuracion del servidor: " + (dir_ / "wgtest.conf").string());
  EXPECT_THROW(b.remove_client("phone"), WireGuardError);

  write_server(server_file());
  for (const std::string bad : {std::string(65, 'a'), std::string(), std::string("my phone"), std::string("a/b"),
                                std::string("a\\b"), std::string("tel\xc3\xa9")})
    EXPECT_EQ(error_of(bad), "Nombre de cliente no valido: '" + bad + "'");
  EXPECT_EQ(error_of(std::string(64, 'a')), "(added)");
  EXPECT_EQ(error_of(std::string(64, 'a')), "El cliente '" + std::string(64, 'a') + "' ya existe.");

  struct {
    std::string file, error;
  } broken[] = {
      {"[Interface]\nPrivateKey = " + SERVER_PRIVATE + "\n", "El .conf del servidor no tiene 'Address'."},
      {server_file("fd00::1/64, 10.8.0.1/24"), "Solo se soporta IPv4 en la direccion del servidor."},
      {"[Interface]\nAddress = 10.8.0.1/24\n", "El .conf del servidor no tiene 'PrivateKey'."},
      {server_file("10.8.0.1/32"), "No quedan direcciones libres en la red del servidor."},
      {server_file("10.8.0.300/24"), "value error: direccion del servidor no valida: 10.8.0.300/24"},
      {server_file("10.8.0.1/255.0.255.0"), "value error: direccion del servidor no valida: 10.8.0.1/255.0.255.0"},
      {server_file("10.8.0.1/33"), "value error: direccion del servidor no valida: 10.8.0.1/33"},
  };
  for (const auto& c : broken) {
    write_server(c.file);
    EXPECT_EQ(error_of("fresh"), c.error) << c.file;
    EXPECT_EQ(server_text(), c.file);
    EXPECT_FALSE(fs::exists(dir_ / "clients" / "fresh.conf"));
  }
}

// An add is all or nothing: a client file that cannot be written takes the
// peer back out of the server's file, so the name can be added once the
// cause is gone.
TEST_F(Backend, AClientFileThatCannotBeWrittenLeavesNoPeerBehind) {
  write_server(server_file());
  auto b = backend();
  fs::create_directories(dir_ / "clients" / "phone.conf" / "in-the-way");
  const std::string before = server_text();
  EXPECT_ANY_THROW(b.add_client("phone"));
  EXPECT_EQ(server_text(), before);
  EXPECT_FALSE(registry().contains("phone"));
  fs::remove_all(dir_ / "clients" / "phone.conf");
  ClientRecord r = b.add_client("phone");
  EXPECT_TRUE(fs::is_regular_file(*r.conf_path));
  EXPECT_NE(server_text().find("### begin phone"), std::string::npos) << server_text();
}

// A large server file and registry are not parsed again for every change, but
// whatever another writer (the console tool, a hand edit) puts in them is
// what the next change starts from, even an edit that keeps the size; and a
// change that fails part-way leaves nothing stale behind.
TEST_F(Backend, ALargeServerChangedByAnotherWriterIsReadAgain) {
  std::string text = server_file("10.8.0.1/16");
  for (int i = 0; i < 400; ++i)  // well past 64 kB
    text += "\n### begin p" + std::to_string(i) + "\n[Peer]\nPublicKey = " + genpsk() +
            "\nPresharedKey = " + genpsk() + "\nAllowedIPs = 10.8." + std::to_string((i + 2) / 256) + "." +
            std::to_string((i + 2) % 256) + "/32\n### end p" + std::to_string(i) + "\n";
  write_server(text);
  auto b = backend();
  ASSERT_EQ(b.list_clients().size(), 400u);
  b.add_client("first");
  ASSERT_GT(veltra::read_file(dir_ / "clients" / "clients.json").value_or("").size(), 0u);

  // Same length, other bytes: a peer renamed by hand, an entry edited.
  std::string edited = server_text();
  for (const char* marker : {"### begin p5\n", "### end p5\n"}) {
    std::string m = marker;
    size_t at = edited.find(m);
    ASSERT_NE(at, std::string::npos);
    edited.replace(at + m.size() - 3, 2, "q5");
  }
  const std::string before_edit = server_text();
  ASSERT_EQ(edited.size(), before_edit.size());
  write_server(edited);
  Json reg = registry();
  reg["first"]["created"] = "2001-01-01";
  veltra::write_file_atomic(dir_ / "clients" / "clients.json", reg.dump(2));

  auto names = b.list_clients();
  EXPECT_NE(std::find(names.begin(), names.end(), "q5"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "p5"), names.end());
  b.add_client("second");
  EXPECT_NE(server_text().find("### begin q5\n"), std::string::npos) << "the hand edit was lost";
  EXPECT_EQ(server_text().find("### begin p5\n"), std::string::npos);
  EXPECT_EQ(registry()["first"]["created"], "2001-01-01") << "the registry edit was lost";
  EXPECT_TRUE(registry().contains("second"));

  // A refused add (the name is taken) and a failed one change nothing, and the
  // next change still starts from the files as they are.
  EXPECT_THROW(b.add_client("second"), WireGuardError);
  fs::create_directories(dir_ / "clients" / "third.conf" / "in-the-way");
  const std::string before_failure = server_text();
  EXPECT_ANY_THROW(b.add_client("third"));
  EXPECT_EQ(server_text(), before_failure);
  fs::remove_all(dir_ / "clients" / "third.conf");
  EXPECT_TRUE(b.remove_client("first"));
  b.add_client("third");
  names = b.list_clients();
  EXPECT_EQ(names.size(), 402u);  // 400 + second + third, first removed
  EXPECT_EQ(std::count(names.begin(), names.end(), "first"), 0);
  EXPECT_FALSE(registry().contains("first"));
  EXPECT_TRUE(registry().contains("third"));
}

TEST_F(Backend, OverridesEndpointFallbackAndDays) {
  write_server(server_file("10.8.0.1/24", ""));  // no ListenPort
  Json data = settings_data();
  data["wireguard"].erase("endpoint_host");
  data["network"] = {{"ip_echo_services", {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"}}};
  auto b = backend(data);
  auto r = b.add_client("nopublic", 0);
  EXPECT_FALSE(r.expires.has_value());
  EXPECT_TRUE(registry()["nopublic"]["expires"].is_null());
  EXPECT_NE(veltra::read_file(*r.conf_path)->find("\nEndpoint = PUBLIC_IP:51820\n"), std::string::npos);

  b.set_client_endpoint_override("relay.example.net:40001");
  b.set_client_mtu_override(1340);
  std::string text = veltra::read_file(*b.add_client("viarelay").conf_path).value();
  EXPECT_NE(text.find("DNS = 1.1.1.1, 8.8.8.8\nMTU = 1340\n\n[Peer]\n"), std::string::npos);
  EXPECT_NE(text.find("\nEndpoint = relay.example.net:40001\n"), std::string::npos);

  Json v6 = settings_data();
  v6["wireguard"]["endpoint_host"] = "2001:db8::7";
  text = veltra::read_file(*backend(v6).add_client("v6").conf_path).value();
  EXPECT_NE(text.find("\nEndpoint = [2001:db8::7]:51820\n"), std::string::npos);

  EXPECT_EQ(_add_days("2024-03-01", 365), "2025-03-01");
  EXPECT_EQ(_add_days("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(_add_days("2023-12-31", 30), "2024-01-30");
}

TEST_F(Backend, RemoveAndPairing) {
  write_server(server_file());
  auto b = backend();
  b.add_client("phone");
  b.add_client("laptop");
  dir_.write("clients/stray.conf", "[Interface]\n");
  EXPECT_FALSE(b.remove_client("stray"));
  EXPECT_TRUE(fs::exists(dir_ / "clients" / "stray.conf"));

  EXPECT_FALSE(b.conf_hace_pareja("stray"));  // no peer of that name
  EXPECT_FALSE(b.conf_hace_pareja("nobody"));  // no file
  EXPECT_THROW(b.conf_hace_pareja("../phone"), WireGuardError);
  EXPECT_THROW(b.client_conf_path("a\\b"), WireGuardError);
  // A file made for an earlier key of the same name does not pair.
  std::string old_file = veltra::read_file(dir_ / "clients" / "phone.conf").value();
  EXPECT_TRUE(b.remove_client("phone"));
  b.add_client("phone");
  EXPECT_TRUE(b.conf_hace_pareja("phone"));
  veltra::write_file_atomic(dir_ / "clients" / "phone.conf", old_file);
  EXPECT_FALSE(b.conf_hace_pareja("phone"));
  dir_.write("clients/laptop.conf", "[Interface]\nAddress = 10.8.0.3/24\n");
  EXPECT_FALSE(b.conf_hace_pareja("laptop"));  // no private key

  EXPECT_TRUE(b.remove_client("laptop"));
  EXPECT_FALSE(fs::exists(dir_ / "clients" / "laptop.conf"));
  EXPECT_FALSE(registry().contains("laptop"));
  EXPECT_EQ(b.list_clients(), std::vector<std::string>{"phone"});
  fs::remove(dir_ / "wgtest.conf");
  EXPECT_TRUE(b.list_clients().empty());
  EXPECT_FALSE(b.conf_hace_pareja("phone"));
  EXPECT_EQ(b.asegurar_rutas(), 0);
}

// With the interface running, a new peer goes in with `wg set` reading the
// preshared key from its standard input; if the check does not see it, the
// whole file is pushed with `wg syncconf`, read the same way. No secret
// touches the disk on the way: a process killed half-way used to leave key
// files in the temporary folder.
TEST_F(Backend, LivePeerApplicationAndItsFallback) {
  fs::create_directories(dir_ / "tmp");
  ScopedEnv tmpdir("TMPDIR", (dir_ / "tmp").c_str());
  write_server(server_file());
  std::string wg = wg_tool();
  fake_.on({wg, "genkey"}, [](const Argv&, const veltra::RunOptions&) { return ok(generate_keypair().first + "\n"); });
  fake_.on({wg, "pubkey"}, [](const Argv&, const veltra::RunOptions& o) {
    return ok(public_from_private(veltra::trim(*o.input)) + "\n");
  });
  fake_.on({wg, "show", "wgtest"}, ok());
  std::set<std::string> live;  // what the running interface knows
  std::string psk_seen;
  bool set_works = true;
  size_t files_while_running = 0;
  auto files_in_tmp = [&] { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / "tmp"), {})); };
  fake_.on({wg, "set", "wgtest", "peer"}, [&](const Argv& a, const veltra::RunOptions& o) {
    if (a.size() == 6 && a[5] == "remove") {
      live.erase(a[4]);
      return ok();
    }
    EXPECT_EQ(a.size(), 9u);
    EXPECT_EQ(a[5], "preshared-key");
    EXPECT_EQ(a[6], "/dev/stdin");
    files_while_running += files_in_tmp();
    psk_seen = o.input.value_or("");
    if (!set_works) return fail(1, "Unable to modify interface: Protocol not supported\n");
    live.insert(a[4]);
    return ok();
  });
  std::string synced;
  fake_.on({wg, "syncconf", "wgtest"}, [&](const Argv& a, const veltra::RunOptions& o) {
    EXPECT_EQ(a[3], "/dev/stdin");
    files_while_running += files_in_tmp();
    synced = o.input.value_or("");
    for (const auto& p : parse(synced).peers) live.insert(*p.get("PublicKey"));
    return ok();
  });
  fake_.on({wg, "show", "wgtest", "dump"}, [&](const Argv&, const veltra::RunOptions&) {
    std::string out = "priv\tpub\t51820\toff\n";
    for (const auto& k : live) out += k + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n";
    return ok(out);
  });

  auto b = backend();
  auto r = b.add_client("phone");
  std::string psk = *parse(server_text()).peers[0].get("PresharedKey");
  EXPECT_EQ(psk_seen, psk + "\n");
  EXPECT_TRUE(live.count(r.public_key));
  auto sets = fake_.commands_starting({wg, "set"});
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], (Argv{wg, "set", "wgtest", "peer", r.public_key, "preshared-key", "/dev/stdin", "allowed-ips",
                           "10.8.0.2/32"}));
  EXPECT_TRUE(fake_.commands_starting({wg, "syncconf"}).empty());
  // The exit status of `wg set` is the check: the running interface is not
  // read back peer by peer (a cost that grows with the server).
  auto dumps = [&] { return fake_.commands_starting({wg, "show", "wgtest", "dump"}).size(); };
  EXPECT_EQ(fake_.commands().size(), 1u);
  EXPECT_EQ(dumps(), 0u);
  EXPECT_TRUE(b.peer_en_marcha(r.public_key));
  EXPECT_FALSE(b.peer_en_marcha("other"));

  set_works = false;
  auto r2 = b.add_client("laptop");
  EXPECT_TRUE(live.count(r2.public_key));
  auto syncs = fake_.commands_starting({wg, "syncconf"});
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(synced, strip_for_wg(parse(server_text())));
  EXPECT_EQ(synced.find("Address"), std::string::npos);
  EXPECT_EQ(synced.find("Table"), std::string::npos);  // wg-quick's, not wg's

  size_t dumps_before_remove = dumps();
  EXPECT_TRUE(b.remove_client("phone"));
  EXPECT_FALSE(live.count(r.public_key));
  EXPECT_EQ(fake_.commands_starting({wg, "set", "wgtest", "peer", r.public_key, "remove"}).size(), 1u);
  EXPECT_EQ(dumps(), dumps_before_remove);
  EXPECT_EQ(b.asegurar_rutas(), 1);
  EXPECT_TRUE(fake_.unmatched().empty());
  EXPECT_EQ(files_while_running, 0u);
  EXPECT_EQ(files_in_tmp(), 0u);
}

TEST_F(Backend, GetBackendByKind) {
  Json data = settings_data();
  EXPECT_EQ(get_backend(Settings(data))->name(), "native");
  data["wireguard"]["backend"] = "pivpn";
  EXPECT_EQ(get_backend(Settings(data))->name(), "pivpn");
  // Any other word is refused when the settings load, before a backend is asked for.
  data["wireguard"]["backend"] = "tinc";
  EXPECT_THROW(Settings{data}, SettingsError);
  data["wireguard"]["backend"] = "native";
  auto b = backend();
  EXPECT_EQ(b.interface(), "wgtest");
  EXPECT_EQ(b.registry_path(), dir_ / "clients" / "clients.json");
  EXPECT_EQ(NativeBackend(Settings(data), "wg-server").interface(), "wg-server");
}

}  // namespace
}  // namespace ostrel::wireguard
