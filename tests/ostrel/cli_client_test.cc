// `veltra client list` and `veltra client qr` run as built, over a server
// file and clients made by the real peer backend in a private folder. The
// interface is not running, so nothing touches the network.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process_runner.h"
#include "netns.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/ipv6.h"
#include "ostrel/wireguard/keys.h"
#include "qr/qr.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace {

using veltra::Json;
using veltra::testing::TempDir;
namespace fs = std::filesystem;

struct Salida {
  int code;
  std::string out, err;
};

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << "missing: " << (part) << "\n---\n" << (text)

class CliClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_key_ = ostrel::wireguard::genkey();
    veltra::write_private_file(dir_ / "wg" / "wgq.conf", "[Interface]\nPrivateKey = " + server_key_ +
                                                              "\nAddress = 10.8.0.1/24\nListenPort = 51820\n");
    Json wg = {{"backend", "native"},
               {"interface", "wgq" + std::to_string(getpid() % 100000)},
               {"server_conf", (dir_ / "wg" / "wgq.conf").string()},
               {"configs_dir", (dir_ / "clients").string()},
               {"endpoint_host", "vpn.example.net"}};
    config_ = dir_.write("config.yaml", veltra::dump_yaml(Json{{"data_dir", (dir_ / "veltra").string()},
                                                               {"wireguard", wg}}));
    backend_ = std::make_unique<ostrel::wireguard::NativeBackend>(ostrel::Settings::load(config_));
  }

  // Debug logging on for every module: whatever the tool logs shows up.
  Salida veltra(std::vector<std::string> args) const {
    veltra::Argv argv = {veltra::testing::built("veltra")};
    argv.insert(argv.end(), args.begin(), args.end());
    veltra::RunOptions o;
    o.env = {{"VELTRA_CONFIG", config_.string()}, {"LANG", "C.UTF-8"}, {"QT_LOGGING_RULES", "*.debug=true"}};
    o.timeout = 60;
    auto r = veltra::SystemProcessRunner().run(argv, o);
    return {r.exit_code, r.out, r.err};
  }

  std::string private_key_of(const std::string& name) const {
    auto conf = ostrel::wireguard::parse(veltra::read_file_or_throw(backend_->client_conf_path(name)));
    return conf.get("PrivateKey").value();
  }

  TempDir dir_;
  fs::path config_;
  std::string server_key_;
  std::unique_ptr<ostrel::wireguard::NativeBackend> backend_;
};

TEST_F(CliClient, QrCodeCarriesTheExactFileAndNoKeyReachesTheLog) {
  backend_->add_client("phone");
  const std::string file = veltra::read_file_or_throw(backend_->client_conf_path("phone"));
  const std::string keys[] = {private_key_of("phone"), server_key_};

  fs::path png = dir_ / "phone.png";
  Salida s = veltra({"client", "qr", "phone", "--png", png.string()});
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_HAS(s.out, "guardado en " + png.string());
  auto decoded = veltra::testing::run_real({"zbarimg", "--raw", "-q", "-Sbinary", png.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.out, file);
  EXPECT_EQ(fs::status(png).permissions() & fs::perms::all, veltra::MODE_0600);

  // To a pipe: the header and the code's plain text, which the library's own
  // test reads back with the decoder.
  Salida t = veltra({"client", "qr", "phone"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "Configuracion de 'phone': escanea el codigo con la app WireGuard del movil.\n" +
                       veltra::qr::to_terminal(veltra::qr::encode(file), false) +
                       "'phone' queda fijado: conserva sus claves cuando el servidor se reinicia.\n");

  for (const Salida* run : {&s, &t})
    for (const auto& key : keys) {
      EXPECT_EQ(run->err.find(key), std::string::npos) << run->err;
      EXPECT_EQ(run->out.find(key), std::string::npos);
    }
}

// Under sudo the image is for the person who typed the command: outside the
// product's folders it belongs to them (SUDO_UID, SUDO_GID), still 0600, and
// a link planted beside it in their folder is not written through. Inside the
// product's own folders, or without sudo, it stays root's.
TEST_F(CliClient, QrImageUnderSudoBelongsToTheCallerOutsideTheProductsFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the tool as root";
  backend_->add_client("phone");
  auto victim = dir_.write("etc/shadow", "root:*:19000::::::\n");
  fs::permissions(victim, veltra::MODE_0644);
  fs::path home = dir_ / "home" / "ana";
  fs::create_directories(home);
  fs::create_directories(dir_ / "veltra");
  fs::create_symlink(victim, home / "phone.png.tmp");
  struct Case {
    const char* what;
    fs::path png;
    std::string sudo_uid, sudo_gid;
    unsigned uid, gid;
  } cases[] = {
      {"sudo, the caller's folder", home / "phone.png", "4242", "4343", 4242, 4343},
      {"sudo, the data folder", dir_ / "veltra" / "phone.png", "4242", "4343", 0, 0},
      {"sudo, the clients folder", dir_ / "clients" / "phone.png", "4242", "4343", 0, 0},
      {"no sudo", home / "root.png", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltra::Argv argv = {veltra::testing::built("veltra"), "client", "qr", "phone", "--png", c.png.string()};
    veltra::RunOptions o;
    o.env = {{"VELTRA_CONFIG", config_.string()}, {"LANG", "C.UTF-8"}, {"SUDO_UID", c.sudo_uid},
             {"SUDO_GID", c.sudo_gid}};
    o.timeout = 60;
    auto r = veltra::SystemProcessRunner().run(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st{};
    ASSERT_EQ(::lstat(c.png.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(veltra::read_file(victim), "root:*:19000::::::\n");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, veltra::MODE_0644);
}

// Names come from the server file (with PiVPN, from file names): one that
// holds terminal controls is listed escaped, never sent to the terminal raw.
TEST_F(CliClient, ListShowsNamesWithTerminalControlsEscaped) {
  backend_->add_client("phone");
  std::string text = veltra::read_file_or_throw(dir_ / "wg" / "wgq.conf");
  text += "\n### begin \x1b]0;pwned\x07\x1b[2J\n[Peer]\nPublicKey = " + ostrel::wireguard::generate_keypair().second +
          "\nAllowedIPs = 10.8.0.9/32\n### end \x1b]0;pwned\x07\x1b[2J\n";
  veltra::write_private_file(dir_ / "wg" / "wgq.conf", text);
  Salida s = veltra({"client", "list"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out.find('\x1b'), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find('\x07'), std::string::npos) << s.out;
  EXPECT_HAS(s.out, "\\x1b]0;pwned\\x07\\x1b[2J  desconectado");
  // Columns line up on what is shown (23 characters), not on the raw bytes.
  EXPECT_HAS(s.out, "phone" + std::string(23 - 5 + 2, ' ') + "desconectado");
}

// A power cut leaves half-written copies of keys beside the product's files;
// every command run as root starts by clearing them (a writer that still
// runs keeps its own), and touches nothing else in a shared folder.
TEST_F(CliClient, CommandsStartBySweepingHalfWrittenCopies) {
  if (geteuid() != 0) GTEST_SKIP() << "the sweep is root's";
  backend_->add_client("phone");
  const std::string mine = std::to_string(getpid());
  std::vector<fs::path> stale = {
      dir_.write("clients/phone.conf.tmp", "PrivateKey = half"),
      dir_.write("clients/tablet.conf.999999999.0123456789abcdef.tmp", "PrivateKey = half"),
      dir_.write("wg/wgq.conf.tmp", "[Interface]\nPrivateKey = half"),
      dir_.write("veltra/agent.yaml.tmp", "device_token: half"),
  };
  auto running = dir_.write("veltra/modo-conexion.json." + mine + ".0123456789abcdef.tmp", "{");
  auto foreign = dir_.write("wg/other.conf.tmp", "not ours");
  Salida s = veltra({"client", "list"});
  ASSERT_EQ(s.code, 0) << s.err;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(backend_->client_conf_path("phone")));
}

TEST_F(CliClient, OnlyClientsOfThisServerGetACode) {
  backend_->add_client("phone");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"client", "qr", "ghost"}, 1, "ERROR: 'ghost' no es un cliente de este servidor.\nSus clientes:  veltra client list\n"},
      // A name that would leave the clients folder never reaches the file system.
      {{"client", "qr", "../wg/wgq"}, 1, "no es un nombre de cliente valido"},
      {{"client", "qr"}, 2, "falta el nombre del cliente"},
      {{"client", "qr", "phone", "tablet"}, 2, "argumento de mas: tablet"},
      {{"client"}, 2, "falta la accion: list o qr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto args = c.args;
    args.insert(args.end(), {"--png", (dir_ / "out.png").string()});
    Salida s = veltra(args);
    EXPECT_EQ(s.code, c.code) << s.out << s.err;
    EXPECT_HAS(s.err, c.err);
    EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  }

  // A client whose file went missing is told apart from a stranger.
  fs::remove(backend_->client_conf_path("phone"));
  Salida s = veltra({"client", "qr", "phone"});
  EXPECT_EQ(s.code, 1);
  EXPECT_HAS(s.err, "falta el archivo de configuracion de 'phone'");

  // Without a server file there is no client list at all, not an empty one.
  fs::remove(dir_ / "wg" / "wgq.conf");
  for (const auto& args : {std::vector<std::string>{"client", "list"}, {"client", "qr", "phone"}}) {
    Salida none = veltra(args);
    EXPECT_EQ(none.code, 1);
    EXPECT_HAS(none.err, "este equipo no tiene servidor WireGuard (falta " + (dir_ / "wg" / "wgq.conf").string() + ")");
    EXPECT_EQ(none.out, "");
  }
}

// Only a regular file no longer than a code holds is read: a FIFO would
// hang the command, a link to /dev/zero or a huge file would fill memory.
// Each is refused at once, with its reason.
TEST_F(CliClient, QrReadsOnlyARegularFileThatFitsInACode) {
  backend_->add_client("phone");
  const fs::path conf = backend_->client_conf_path("phone");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string err;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0); }, "no es un archivo normal"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", conf); }, conf.string()},
      {"20 MB", [&] { veltra::write_private_file(conf, std::string(20 << 20, 'A')); }, "no cabe en un codigo QR"},
      {"one byte too many",
       [&] { veltra::write_private_file(conf, std::string(veltra::qr::MAX_BYTES + 1, 'A')); }, "mide mas de 2953 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(conf);
    c.plant();
    Salida s = veltra({"client", "qr", "phone"});
    EXPECT_EQ(s.code, 1) << s.err;
    EXPECT_HAS(s.err, c.err);
    EXPECT_EQ(s.out, "");
  }
}

// A name may begin with '-': after "--" it is a name, not an option.
TEST_F(CliClient, QrOfANameBeginningWithADash) {
  backend_->add_client("-phone");
  Salida listed = veltra({"client", "list"});
  EXPECT_HAS(listed.out, "-phone");
  Salida s = veltra({"client", "qr", "--", "-phone"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_HAS(s.out, "Configuracion de '-phone'");
  EXPECT_NE(veltra({"client", "qr", "-phone"}).code, 0) << "without -- it is an unknown option";
}

TEST_F(CliClient, ListShowsEachClientWithAddressAndLastHandshake) {
  Salida empty = veltra({"client", "list"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "Aun no hay clientes: se crean desde Veltra o la app movil.\n");

  backend_->add_client("phone");
  backend_->add_client("laptop");
  // The laptop shook hands before the interface stopped: its registry entry remembers when.
  fs::path registry = dir_ / "clients" / "clients.json";
  Json reg = Json::parse(veltra::read_file_or_throw(registry));
  reg["laptop"]["last_handshake"] = 1700000000;
  veltra::write_file_atomic(registry, reg.dump());

  // Showing the phone's code pins it; the list says so.
  ASSERT_EQ(veltra({"client", "qr", "phone", "--png", (dir_ / "phone.png").string()}).code, 0);
  Salida s = veltra({"client", "list"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out,
            "NOMBRE  ESTADO        DIRECCION        FIJADO  ULTIMO SALUDO\n"
            "laptop  desconectado  10.8.0.3         -       " + ostrel::wireguard::_last_seen(1700000000) + "\n"
            "phone   desconectado  10.8.0.2         si      nunca\n");

  // A client made once the server is dual stack: an IPv6 column, "-" for the others.
  ostrel::wireguard::NativeBackend six(ostrel::Settings::load(config_, Json{{"wireguard", {{"ipv6", "on"}}}}));
  ASSERT_TRUE(six.aplicar_ipv6(true, ostrel::wireguard::linux_ipv6_hooks));
  std::string v6 = *six.add_client("tablet").address6;
  s = veltra({"client", "list"});
  ASSERT_EQ(s.code, 0) << s.err;
  const std::string pad(v6.size() > 14 ? 0 : 14 - v6.size(), ' ');
  const std::string col(std::max<size_t>(v6.size(), 14) - 1, ' ');
  EXPECT_EQ(s.out.substr(0, s.out.find('\n')),
            "NOMBRE  ESTADO        DIRECCION        DIRECCION IPV6" + std::string(std::max<size_t>(v6.size(), 14) - 14, ' ') +
                "  FIJADO  ULTIMO SALUDO");
  EXPECT_HAS(s.out, "tablet  desconectado  10.8.0.4         " + v6 + pad + "  -       nunca\n");
  EXPECT_HAS(s.out, "phone   desconectado  10.8.0.2         -" + col + "  si      nunca\n");
}

// A client whose keys were made again after its code was shown: the next
// showing says that the code scanned before is dead, and pins it afresh.
TEST_F(CliClient, QrSaysWhenThePinnedClientsKeysWereMadeAgain) {
  backend_->add_client("phone");
  backend_->pin("phone");
  backend_->note_remade("phone");
  Salida s = veltra({"client", "qr", "phone", "--png", (dir_ / "phone.png").string()});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_HAS(s.out, "AVISO: las claves de 'phone' se rehicieron el " + ostrel::wireguard::_today());
  EXPECT_HAS(s.out, "'phone' queda fijado");
  ASSERT_TRUE(backend_->pin_of("phone"));
  EXPECT_FALSE(backend_->pin_of("phone")->remade);
  // Deleted with the client.
  backend_->remove_client("phone");
  EXPECT_FALSE(fs::exists(backend_->pin_path("phone")));
}

}  // namespace
