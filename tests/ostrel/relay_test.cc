// The relay tunnel: its files, the server's MTU mark line and the commands it
// runs, against a scripted `wg` / `wg-quick` that keeps track of which
// interfaces are up.
#include "ostrel/relay.h"
#include "ostrel/relay_mode.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/tunnel.h"
#include "temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using veltra::Argv;
using veltra::Json;
using veltra::RunOptions;
using veltra::RunResult;
using veltra::testing::fail;
using veltra::testing::ok;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

// 42 letters plus "A=" make 44 characters, the base64 length of a 32-byte WireGuard key. The 43
// digits carry 258 bits, two more than the key, and a final 'A' leaves those two at zero. The
// three keys differ in their letter, so a mix-up of relay, private and public key shows in a
// comparison.
const std::string RELAY_PUBLIC_KEY = std::string(42, 'R') + "A=";
const std::string TUNNEL_PRIVATE = std::string(42, 'P') + "A=";
const std::string TUNNEL_PUBLIC = std::string(42, 'Q') + "A=";

// A complete record that passes validate_relay_info(); tests erase or overwrite single fields of
// it. Only the relay's own endpoint is a parameter, client_endpoint stays the same whatever is
// passed.
Json relay_answer(const std::string& endpoint = "198.51.100.7:51999") {
  return Json{{"endpoint", endpoint},   {"public_key", RELAY_PUBLIC_KEY},        {"tunnel_ip", "10.99.0.2"},
              {"tunnel_mtu", 1420},     {"tunnel_network", "10.99.0.0/16"}, {"client_mtu", 1340},
              {"client_endpoint", "198.51.100.7:40001"}, {"name", "relay-1"}};
}

// ---------------------------------------------------------------- MTU line

TEST(RelayMtuLine, Grammar) {
  // For rows with marked = false the two optionals are not looked at: the parser has to return
  // nothing at all, not a mark with empty parts.
  struct Case {
    std::string line;
    std::optional<std::string> value, previous;
    bool marked;
  } cases[] = {
      {"MTU = 1340  # veltra-relay", "1340", std::nullopt, true},
      {"MTU = 1340  # veltra-relay (antes: 1380)", "1340", "1380", true},
      {" \tMTU\t=\t1280\t#\tveltra-relay\t(antes:\t1420)\t ", "1280", "1420", true},
      {"MTU=1340#veltra-relay(antes:1380)", "1340", "1380", true},
      {"mtu = 1340  # veltra-relay", std::nullopt, std::nullopt, false},
      {"MTU = 1340  # veltra-relay y algo mas", std::nullopt, std::nullopt, false},
      {"MTU = 1340  # veltra-relay (antes: )", std::nullopt, std::nullopt, false},
      {"MTU = 1340  # mine", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The rows fix the grammar: the key is case-sensitive, blanks and tabs may stand around every
    // sign or be missing, and the mark has to end the line. Extra words after it, or an "(antes:
    // )" without a number, make the whole line unmarked instead of a mark without a previous
    // value.
    auto mark = _parse_mtu_mark(c.line);
    ASSERT_EQ(mark.has_value(), c.marked) << c.line;
    if (mark) {
      EXPECT_EQ(mark->value, *c.value);
      EXPECT_EQ(mark->previous, c.previous);
    }
  }
  // The plain parser gives back the number as text and drops the comment behind it. The key has to
  // match as a whole, so "MTUx" is not taken for an MTU line.
  EXPECT_EQ(_parse_plain_mtu("  MTU = 1380 # puesto a mano"), "1380");
  EXPECT_EQ(_parse_plain_mtu("MTUx = 1380"), std::nullopt);
}

// Relay on, then off: a hand-written MTU comes back, an inserted line goes
// away without a trace, the line-break style is kept.
TEST(RelayMtuLine, SetAndRemoveRoundTrip) {
  // The restored text is a column of its own because the round trip is not exact in every case: a
  // file without a final line break comes back with one, and a comment behind a hand-written MTU
  // ("1400 # mine") is lost, as the mark remembers just the number.
  struct Case {
    const char* name;
    std::string original;
    int mtu;
    std::string relayed;
    std::string restored;  // after removal
  } cases[] = {
      {"hand-written MTU", "[Interface]\nAddress = 10.8.0.1/24\nMTU = 1380\nListenPort = 51820\n", 1340,
       "[Interface]\nAddress = 10.8.0.1/24\nMTU = 1340  # veltra-relay (antes: 1380)\nListenPort = 51820\n",
       "[Interface]\nAddress = 10.8.0.1/24\nMTU = 1380\nListenPort = 51820\n"},
      {"no MTU line", "[Interface]\nListenPort = 51820\nPrivateKey = k\n\n[Peer]\nPublicKey = p\n", 1340,
       "[Interface]\nListenPort = 51820\nMTU = 1340  # veltra-relay\nPrivateKey = k\n\n[Peer]\nPublicKey = p\n",
       "[Interface]\nListenPort = 51820\nPrivateKey = k\n\n[Peer]\nPublicKey = p\n"},
      {"no ListenPort", "[Interface] \nPrivateKey = k\n", 1340, "[Interface] \nMTU = 1340  # veltra-relay\nPrivateKey = k\n",
       "[Interface] \nPrivateKey = k\n"},
      {"ListenPort last, no final break", "[Interface]\nListenPort = 51820", 1340,
       "[Interface]\nListenPort = 51820\nMTU = 1340  # veltra-relay\n", "[Interface]\nListenPort = 51820\n"},
      {"CR LF", "[Interface]\r\nMTU = 1400 # mine\r\nListenPort = 51820\r\n", 1340,
       "[Interface]\r\nMTU = 1340  # veltra-relay (antes: 1400)\r\nListenPort = 51820\r\n",
       "[Interface]\r\nMTU = 1400\r\nListenPort = 51820\r\n"},
      {"another client MTU keeps the remembered one", "[Interface]\nMTU = 1340  # veltra-relay (antes: 1380)\n", 1280,
       "[Interface]\nMTU = 1280  # veltra-relay (antes: 1380)\n", "[Interface]\nMTU = 1380\n"},
  };
  for (const auto& c : cases) {
    // The relayed column shows where the line goes: an existing MTU line is replaced in place,
    // otherwise the new one follows ListenPort, or the [Interface] header if there is no
    // ListenPort. The last row starts from a marked line, where "antes" keeps 1380 and does not
    // become 1340, the relay's own earlier value.
    auto relayed = _edit_server_mtu(c.original, c.mtu);
    ASSERT_TRUE(relayed) << c.name;
    EXPECT_EQ(*relayed, c.relayed) << c.name;
    // An empty result means "no change", not "failed", so a repeated call with the same MTU leaves
    // nothing to write.
    EXPECT_EQ(_edit_server_mtu(*relayed, c.mtu), std::nullopt) << c.name << ": same MTU again changes nothing";
    // Passing no MTU asks for removal: a remembered value is written back as a plain line, and a
    // marked line without one is deleted.
    auto restored = _edit_server_mtu(*relayed, std::nullopt);
    ASSERT_TRUE(restored) << c.name;
    EXPECT_EQ(*restored, c.restored) << c.name;
  }
  // Removing without a mark leaves a hand-written MTU alone.
  EXPECT_EQ(_edit_server_mtu("[Interface]\nMTU = 1380\n", std::nullopt), std::nullopt);
}

// ---------------------------------------------------------------- records

TEST(RelayRecord, BadRecordsAreRefusedNamingTheField) {
  // Messages are compared in full, since they name the field. The rows with a line break in a
  // value matter most: these values end up in a wg-quick file, where a second line such as "PostUp
  // = x" would be a setting of its own.
  struct Case {
    const char* field;
    Json value;  // null: removed
    std::string message;
  } cases[] = {
      {"endpoint", nullptr, "falta 'endpoint' en los datos del relay"},
      {"public_key", nullptr, "falta 'public_key' en los datos del relay"},
      {"tunnel_ip", "", "falta 'tunnel_ip' en los datos del relay"},
      {"endpoint", "198.51.100.7", "'endpoint' no valido en los datos del relay: se espera host:puerto"},
      {"endpoint", "198.51.100.7:0", "'endpoint' no valido en los datos del relay: se espera host:puerto"},
      {"endpoint", "relay host:51999", "'endpoint' no valido en los datos del relay: se espera host:puerto"},
      {"endpoint", "198.51.100.7:51999\nPostUp = x", "'endpoint' de los datos del relay ocupa mas de una linea"},
      {"client_endpoint", "x:1\n", "'client_endpoint' de los datos del relay ocupa mas de una linea"},
      {"public_key", "no-es-clave", "'public_key' no valido en los datos del relay: no es una clave WireGuard"},
      {"tunnel_ip", "10.99.0.2/24", "'tunnel_ip' no valido en los datos del relay: se espera una direccion IPv4"},
      {"tunnel_network", "10.99.0.0", "'tunnel_network' no valido en los datos del relay: se espera una red en forma CIDR"},
      {"client_mtu", "mucho", "valor no valido de 'client_mtu' en los datos del relay"},
      {"tunnel_mtu", -1, "valor no valido de 'tunnel_mtu' en los datos del relay"},
      {"tunnel_mtu", 1340.5, "valor no valido de 'tunnel_mtu' en los datos del relay"},
      {"client_mtu", "1340\nPostUp = x", "valor no valido de 'client_mtu' en los datos del relay"},
      {"client_mtu", 100000, "valor no valido de 'client_mtu' en los datos del relay"},
  };
  for (const auto& c : cases) {
    // A fresh valid record for every row, so the one changed field is the only possible cause of
    // the refusal.
    Json record = relay_answer();
    if (c.value.is_null()) record.erase(c.field);
    else record[c.field] = c.value;
    // Only RelayTunnelError is caught. Any other exception type leaves the test body and fails the
    // test, so the error type is checked along with the text.
    try {
      validate_relay_info(record);
      ADD_FAILURE() << c.field << " = " << c.value.dump() << " was accepted";
    } catch (const RelayTunnelError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The colons inside a bracketed IPv6 address must not be taken for the one before the port, and
  // a host name is as good as an address.
  EXPECT_NO_THROW(validate_relay_info(relay_answer("[2001:db8::1]:51999")));
  EXPECT_NO_THROW(validate_relay_info(relay_answer("relay-3.veltra.example:51999")));
}

// The mark is 32 of the 64 hex digits, the first 16 bytes of the SHA-256 digest, so it can be
// compared with a token's mark without the token being kept on disk.
TEST(RelayRecord, OwnerMarkIsTheDigestPrefix) {
  // sha256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(owner_mark("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

// ---------------------------------------------------------------- the tunnel

// A scripted WireGuard host: `wg-quick up/down FILE` raise and drop the
// interface named after the file, `wg show IF` answers while it is up.
class RelayTunnelTest : public ::testing::Test {
 protected:
  RelayTunnelTest() : path_("PATH", (dir_ / "bin").c_str()), scoped_(fake_) {
    fake_.strict();
    wg_ = tool("wg");
    wg_quick_ = tool("wg-quick");
    // Calls are counted because the key text is the same each time; without the count a key made
    // twice would look like one read back.
    fake_.on({wg_, "genkey"}, [this](const Argv&, const RunOptions&) {
      ++genkeys_;
      return ok(TUNNEL_PRIVATE + "\n");
    });
    fake_.on({wg_, "pubkey"}, ok(TUNNEL_PUBLIC + "\n"));
    // The arguments are {wg, show, IF} with an optional "dump". An interface that is not in up_
    // gives an error as its answer. The default dump holds just the interface line, that is, a
    // tunnel without peers; a test puts its own text into dump_ to add one.
    fake_.on({wg_, "show"}, [this](const Argv& a, const RunOptions&) {
      if (!up_.count(a[2])) return fail(1, "Unable to access interface: No such device");
      if (a.size() > 3 && a[3] == "dump") return ok(dump_.count(a[2]) ? dump_[a[2]] : "priv\tpub\t51820\toff\n");
      return ok("interface: " + a[2] + "\n");
    });
    // The interface name comes from the file name, as with the real tool: ".../data/wg-relay.conf"
    // gives "wg-relay". A name in failing_up_ is refused before it enters up_, so the interface
    // stays down after the error.
    fake_.on({wg_quick_, "up"}, [this](const Argv& a, const RunOptions&) {
      std::string name = fs::path(a[2]).stem().string();
      if (failing_up_.count(name)) return fail(1, "RTNETLINK answers: Invalid argument");
      up_.insert(name);
      return ok();
    });
    // erase() returns 0 for an interface that is not up, which turns a needless `down` into an
    // error instead of hiding it.
    fake_.on({wg_quick_, "down"}, [this](const Argv& a, const RunOptions&) {
      std::string name = fs::path(a[2]).stem().string();
      if (!up_.erase(name)) return fail(1, "wg-quick: `" + name + "' is not a WireGuard interface");
      return ok();
    });
  }
  // The file is empty and is not meant to run; it has to exist with execute permission so that a
  // PATH lookup accepts it. The full path returned is what the scripted answers are matched
  // against.
  std::string tool(const std::string& name) {
    auto p = dir_.write("bin/" + name, "");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // A new object on each call but the same data directory, so two objects built from it see the
  // same files, as an agent does after a restart.
  Settings settings() const { return Settings(Json{{"data_dir", (dir_ / "data").string()}}); }
  // Both `up` and `down` calls, in the order they were made.
  std::vector<Argv> quick_calls() const { return fake_.commands_starting({wg_quick_}); }
  // perms::all covers the nine read, write and execute bits; set-uid, set-gid and sticky bits are
  // masked out of the comparison.
  static fs::perms perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  // The order of these members matters: path_ is built from dir_ and scoped_ from fake_, so the
  // sources come first. Destruction runs backwards, which takes the runner out of use before the
  // fake itself goes.
  veltra::ScopedOs os_{veltra::Os::Linux};
  TempDir dir_;
  ScopedEnv path_;
  veltra::testing::FakeProcessRunner fake_;
  veltra::ScopedProcessRunner scoped_;
  std::string wg_, wg_quick_;
  // up_ is the state of the scripted host: the interfaces that are up now. Tests also change it
  // directly, to start with a running server or to lose interfaces without a wg-quick call.
  // failing_up_ names those whose next starts fail.
  std::set<std::string> up_, failing_up_;
  std::map<std::string, std::string> dump_;
  int genkeys_ = 0;
};

TEST_F(RelayTunnelTest, TunnelFileIsExactlyAsGivenAndPrivate) {
  RelayTunnel tunnel(settings());
  Json record = relay_answer();
  record.erase("tunnel_network");
  record["tunnel_mtu"] = "1400";
  auto path = tunnel.write_conf(record);
  EXPECT_EQ(path, dir_ / "data" / "wg-relay.conf");
  // The whole file is compared, header included. The address gets /32 although the record gives
  // none, while AllowedIPs covers the whole tunnel network.
  EXPECT_EQ(veltra::read_file(path),
            "# Túnel saliente al relay de Veltra. Lo gestiona el agente:\n"
            "# no lo edites a mano, se reescribe al reconectar.\n"
            "[Interface]\n"
            "PrivateKey = " + TUNNEL_PRIVATE + "\n"
            "Address = 10.99.0.2/32\n"
            "MTU = 1400\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + RELAY_PUBLIC_KEY + "\n"
            "Endpoint = 198.51.100.7:51999\n"
            "AllowedIPs = 10.99.0.0/16\n"
            "PersistentKeepalive = 25\n");
  // Both files contain the private key, so both need mode 0600, readable by their owner alone.
  EXPECT_EQ(perms(path), veltra::MODE_0600);
  EXPECT_EQ(veltra::read_file(tunnel.key_path()), TUNNEL_PRIVATE + "\n");
  EXPECT_EQ(perms(tunnel.key_path()), veltra::MODE_0600);
  EXPECT_EQ(tunnel.public_key(), TUNNEL_PUBLIC);
  EXPECT_EQ(genkeys_, 1);  // made once, then read back
}

TEST_F(RelayTunnelTest, KeyOwnership) {
  RelayTunnel tunnel(settings());
  // A fresh machine: only the owner mark is written.
  EXPECT_FALSE(tunnel.ensure_key_for("token-cuenta-1"));
  // The result of ensure_key_for() says whether an existing key was thrown away. On a fresh
  // machine there is none, so it is false although the mark was written.
  EXPECT_EQ(veltra::read_file(tunnel.owner_path()), owner_mark("token-cuenta-1") + "\n");
  EXPECT_EQ(perms(tunnel.owner_path()), veltra::MODE_0600);
  EXPECT_TRUE(quick_calls().empty());
  EXPECT_FALSE(tunnel.ensure_key_for(""));

  // The same account again: nothing touched.
  tunnel.enable(relay_answer());
  // Forgets the recorded calls but not the scripted answers, so the checks that follow see just
  // what comes after this point.
  fake_.clear();
  EXPECT_FALSE(tunnel.ensure_key_for("token-cuenta-1"));
  EXPECT_TRUE(fake_.commands().empty());
  EXPECT_TRUE(fs::exists(tunnel.key_path()));

  // Another account: tunnel down, key and tunnel file gone, new mark.
  EXPECT_TRUE(tunnel.ensure_key_for("token-cuenta-2"));
  // wg-quick reads the file it is given to take an interface down, so this call has to come before
  // the tunnel file is deleted.
  EXPECT_EQ(quick_calls(), (std::vector<Argv>{{wg_quick_, "down", tunnel.conf_path().string()}}));
  EXPECT_FALSE(fs::exists(tunnel.key_path()));
  EXPECT_FALSE(fs::exists(tunnel.conf_path()));
  EXPECT_EQ(veltra::read_file(tunnel.owner_path()), owner_mark("token-cuenta-2") + "\n");
  EXPECT_EQ(veltra::read_file(tunnel.owner_path())->find("token"), std::string::npos);

  // A key without an owner mark is never adopted.
  tunnel.private_key();
  // private_key() has just made a new key; without the mark nobody can tell which account it
  // belongs to. It is discarded even though the token is the one used last, and the result is true
  // again.
  fs::remove(tunnel.owner_path());
  EXPECT_TRUE(tunnel.ensure_key_for("token-cuenta-2"));
  EXPECT_FALSE(fs::exists(tunnel.key_path()));
}

TEST_F(RelayTunnelTest, EnableIsIdempotentAndARotationRestarts) {
  RelayTunnel tunnel(settings());
  auto lines = tunnel.enable(relay_answer());
  EXPECT_EQ(lines, (Lines{"Túnel al relay levantado (198.51.100.7:51999).",
                          "Los clientes entran ahora por 198.51.100.7:40001."}));
  EXPECT_TRUE(up_.count("wg-relay"));

  fake_.clear();
  // The same record and an interface that is up: neither the file nor the tunnel needs a change,
  // and the first line says so. The client line is reported in both cases.
  EXPECT_EQ(tunnel.enable(relay_answer()),
            (Lines{"Túnel al relay ya estaba levantado.", "Los clientes entran ahora por 198.51.100.7:40001."}));
  EXPECT_TRUE(quick_calls().empty());

  // Another relay: the file changes and the tunnel is rebuilt.
  fake_.clear();
  EXPECT_EQ(tunnel.enable(relay_answer("203.0.113.5:51999")).front(), "Túnel al relay levantado (203.0.113.5:51999).");
  // A running interface does not take over a changed file by itself, hence the `down` before the
  // `up`. Both calls use the same path, since the tunnel has one file whatever the relay.
  EXPECT_EQ(quick_calls(), (std::vector<Argv>{{wg_quick_, "down", tunnel.conf_path().string()},
                                               {wg_quick_, "up", tunnel.conf_path().string()}}));

  // The same record while the tunnel is down: raised again.
  up_.clear();
  // An unchanged file is not enough to skip the start: enable() also has to look at the interface,
  // which here vanished without a `down`.
  EXPECT_EQ(tunnel.enable(relay_answer("203.0.113.5:51999")).front(), "Túnel al relay levantado (203.0.113.5:51999).");
  EXPECT_TRUE(up_.count("wg-relay"));
}

TEST_F(RelayTunnelTest, AFailedStartKeepsTheFileOfTheRelayInForce) {
  RelayTunnel tunnel(settings());
  tunnel.enable(relay_answer());
  const auto before = veltra::read_file(tunnel.conf_path());
  failing_up_.insert("wg-relay");
  // The new file is needed for the start, so it is on disk when `up` fails and the previous text
  // has to be put back. The error is that of the WireGuard layer, not RelayTunnelError.
  EXPECT_THROW(tunnel.enable(relay_answer("203.0.113.5:51999")), wireguard::TunnelError);
  EXPECT_EQ(veltra::read_file(tunnel.conf_path()), before);

  // A refused record never reaches the disk.
  Json bad = relay_answer("203.0.113.5:51999");
  bad.erase("tunnel_ip");
  fake_.clear();
  // Validation comes before any write or command. With the calls cleared just above, an empty list
  // proves that the refused record did not even cause a `down`.
  EXPECT_THROW(tunnel.enable(bad), RelayTunnelError);
  EXPECT_EQ(veltra::read_file(tunnel.conf_path()), before);
  EXPECT_TRUE(quick_calls().empty());
}

TEST_F(RelayTunnelTest, PauseDisableAndEnsureUp) {
  RelayTunnel tunnel(settings());
  // Nothing is up, so there is nothing to stop and nothing to report.
  EXPECT_TRUE(tunnel.pausar().empty());
  EXPECT_FALSE(tunnel.ensure_up());  // not configured
  tunnel.enable(relay_answer());
  // Pausing takes the interface down but leaves the tunnel file, and that file is what ensure_up()
  // goes by: with it the tunnel is raised again, without it the call does nothing.
  EXPECT_EQ(tunnel.pausar(), Lines{"Túnel al relay detenido mientras el servidor está parado."});
  EXPECT_TRUE(fs::exists(tunnel.conf_path()));
  EXPECT_TRUE(tunnel.ensure_up());
  EXPECT_FALSE(tunnel.ensure_up());  // already up
  EXPECT_EQ(tunnel.disable(), Lines{"Túnel al relay detenido."});
  // A second disable() finds neither interface nor file and reports no lines.
  EXPECT_TRUE(tunnel.disable().empty());
  // Direct from now on: the tunnel file goes, the key stays.
  EXPECT_FALSE(fs::exists(tunnel.conf_path()));
  EXPECT_TRUE(fs::exists(tunnel.key_path()));
  EXPECT_FALSE(tunnel.ensure_up());
}

TEST_F(RelayTunnelTest, StatusCarriesTheHandshakeRecord) {
  RelayTunnel tunnel(settings());
  Json down = tunnel.status();
  // Before the first enable() the status has these four fields and no others, so a reader must not
  // expect endpoint or traffic counters in it.
  EXPECT_EQ(down, (Json{{"online", false}, {"configured", false}, {"interface", "wg-relay"}, {"up", false}}));
  tunnel.enable(relay_answer());
  // The second line is the peer, its fields separated by tabs: public key, preshared key,
  // endpoint, allowed addresses, time of the last handshake, bytes received, bytes sent,
  // keepalive. A handshake 5 seconds ago makes the tunnel count as online, and "rx" must be 1000,
  // not the 2000 beside it.
  dump_["wg-relay"] = "priv\tpub\t0\toff\n" + RELAY_PUBLIC_KEY + "\t(none)\t198.51.100.7:51999\t10.99.0.0/16\t" +
                      std::to_string(std::time(nullptr) - 5) + "\t1000\t2000\t25\n";
  Json s = tunnel.status();
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["endpoint"], "198.51.100.7:51999");
  EXPECT_EQ(s["rx"], 1000);
  EXPECT_EQ(s["up"], true);
  EXPECT_EQ(s["configured"], true);
}

TEST_F(RelayTunnelTest, ReloadServerRestartsOnlyARunningServerAndReportsOneThatStaysDown) {
  RelayTunnel tunnel(settings());
  auto conf = dir_.write("wg-test.conf", "[Interface]\n");
  tunnel.reload_server(conf, "wg-test");
  EXPECT_TRUE(quick_calls().empty());  // down: takes the MTU at its next start

  up_.insert("wg-test");
  // The interface is in up_ now, so the same call restarts the server, with `down` first.
  tunnel.reload_server(conf, "wg-test");
  EXPECT_EQ(quick_calls(), (std::vector<Argv>{{wg_quick_, "down", conf.string()}, {wg_quick_, "up", conf.string()}}));

  failing_up_.insert("wg-test");
  try {
    tunnel.reload_server(conf, "wg-test");
    ADD_FAILURE() << "no error";
  } catch (const RelayTunnelError& e) {
    // rfind(text, 0) == 0 tests for a prefix. The part after it, the cause, is left open; the
    // closing advice is looked for separately. Here `down` worked and `up` did not, so the server
    // really is stopped.
    EXPECT_EQ(std::string(e.what()).rfind("El servidor WireGuard (wg-test) se quedo parado al cambiar el MTU: ", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("Arrancalo de nuevo desde la app."), std::string::npos);
  }
}

// The server's MTU and the client overrides follow the relay; a server that
// would stay down after the change gets its old file back.
TEST_F(RelayTunnelTest, ServerFollowsTheRelayAndAFailedReloadPutsTheOldFileBack) {
  const std::string original = "[Interface]\nAddress = 10.8.0.1/24\nMTU = 1380\nListenPort = 51820\n";
  auto server_conf = dir_.write("wg-test.conf", original);
  Json data{{"data_dir", (dir_ / "data").string()},
            {"wireguard", {{"interface", "wg-test"}, {"server_conf", server_conf.string()}}}};
  Settings s(data);
  wireguard::NativeBackend backend(s);
  // With a backend the tunnel also looks after the server's file and the overrides; the tests
  // above pass none and get just the tunnel lines.
  RelayTunnel tunnel(s, &backend);

  // Server down: the file changes, nothing restarts.
  auto lines = tunnel.enable(relay_answer());
  // The MTU line sits between the tunnel line and the client line, which is why index 1 is
  // checked.
  EXPECT_EQ(lines[1], "MTU del servidor ajustado a 1340 para el doble encapsulado.");
  EXPECT_EQ(veltra::read_file(server_conf),
            "[Interface]\nAddress = 10.8.0.1/24\nMTU = 1340  # veltra-relay (antes: 1380)\nListenPort = 51820\n");
  EXPECT_TRUE(fake_.commands_starting({wg_quick_, "up", server_conf.string()}).empty());
  EXPECT_EQ(backend.client_endpoint_override(), "198.51.100.7:40001");
  EXPECT_EQ(backend.client_mtu_override(), 1340);

  EXPECT_EQ(tunnel.disable(), (Lines{"Túnel al relay detenido.", "MTU del servidor restaurado."}));
  EXPECT_EQ(veltra::read_file(server_conf), original);
  // The overrides are emptied, not set to the old values, so nothing of the relay remains in the
  // backend.
  EXPECT_EQ(backend.client_endpoint_override(), std::nullopt);
  EXPECT_EQ(backend.client_mtu_override(), std::nullopt);

  // Server up, and it will not start with the new file.
  up_.insert("wg-test");
  // Being in both sets means the server runs now, but any later start fails. The restart therefore
  // takes it down and cannot raise it again, even from the old file. The file must be restored all
  // the same.
  failing_up_.insert("wg-test");
  fake_.clear();
  EXPECT_THROW(tunnel.enable(relay_answer()), RelayTunnelError);
  EXPECT_EQ(veltra::read_file(server_conf), original);
  // restart (down, up), the second attempt, then the start from the old file
  EXPECT_EQ(fake_.commands_starting({wg_quick_, "up", server_conf.string()}).size(), 3u);
}

// A record that leaves an MTU out (0, empty text, null) gets the default;
// a whole number written with a decimal point is that number.
TEST_F(RelayTunnelTest, MtuFieldsLeftOutFallBackToTheDefaults) {
  RelayTunnel tunnel(settings());
  // The same value goes into both fields. As their defaults differ, 1340 for clients and 1420 for
  // the tunnel, a "left out" row also shows that they are not swapped.
  struct {
    Json value;
    int client_mtu, tunnel_mtu;
  } cases[] = {{0, 1340, 1420},      {"", 1340, 1420},     {"  ", 1340, 1420}, {nullptr, 1340, 1420},
               {1340.0, 1340, 1340}, {1280, 1280, 1280},   {"1280", 1280, 1280}, {0.0, 1340, 1420}};
  for (const auto& c : cases) {
    Json record = relay_answer();
    record["client_mtu"] = c.value;
    record["tunnel_mtu"] = c.value;
    EXPECT_NO_THROW(validate_relay_info(record)) << c.value.dump();
    EXPECT_EQ(relay_client_mtu(record), c.client_mtu) << c.value.dump();
    std::string conf = tunnel.build_conf(record);
    // The line breaks on both sides make this a match of the whole line, so a longer number or a
    // trailing comment would not pass.
    EXPECT_NE(conf.find("\nMTU = " + std::to_string(c.tunnel_mtu) + "\n"), std::string::npos) << c.value.dump() << conf;
  }
  EXPECT_EQ(relay_client_mtu(Json::object()), 1340);
}

// A relay switched off by the backend stays off across a restart: the next
// start reads direct mode from disk and raises no tunnel.
TEST_F(RelayTunnelTest, RelayDisabledByAnOrderStaysDirectAfterARestart) {
  auto coordinator = std::make_unique<RelayCoordinator>(settings(), nullptr);
  // With an empty data directory there is no tunnel file to take over, so the first start is
  // direct.
  EXPECT_EQ(coordinator->adopt(), DIRECT);
  Json order = {{"action", "reconfigure"}, {"relay", relay_answer()}};
  coordinator->handle_order(order);
  ASSERT_EQ(coordinator->mode(), std::string(RELAY));
  ASSERT_TRUE(up_.count("wg-relay"));
  // The order goes through the coordinator, not RelayTunnel::disable(), so this covers the whole
  // way from the backend's message to the files on disk.
  coordinator->handle_order(Json{{"action", "disable"}});
  EXPECT_EQ(coordinator->mode(), std::string(DIRECT));
  EXPECT_FALSE(up_.count("wg-relay"));

  // Restart: interfaces are gone, a new agent reads what is on disk.
  up_.clear();
  fake_.clear();
  // The new coordinator shares nothing with the old one but the data directory, so what it decides
  // can come only from the files.
  coordinator = std::make_unique<RelayCoordinator>(settings(), nullptr);
  EXPECT_EQ(coordinator->adopt(), DIRECT);
  // The watchdog is the other way a tunnel could come back; with direct mode read from disk it has
  // nothing to do. The key file is still there, so its presence alone must not count as a
  // configured relay.
  EXPECT_TRUE(coordinator->watchdog().empty());
  EXPECT_FALSE(up_.count("wg-relay"));
  EXPECT_TRUE(quick_calls().empty());
  EXPECT_TRUE(fs::exists(RelayTunnel(settings()).key_path()));
}

}  // namespace
}  // namespace ostrel
