// `veltra client list` and `veltra client qr` run as built, over a server
// file and clients made by the real peer backend in a private folder. The
// interface is not running, so nothing touches the network.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "base/process_runner.h"
#include "netns.h"
#include "ostrel/wireguard/backend.h"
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
                       veltra::qr::to_terminal(veltra::qr::encode(file), false));

  for (const Salida* run : {&s, &t})
    for (const auto& key : keys) {
      EXPECT_EQ(run->err.find(key), std::string::npos) << run->err;
      EXPECT_EQ(run->out.find(key), std::string::npos);
    }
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

  Salida s = veltra({"client", "list"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out,
            "NOMBRE  ESTADO        DIRECCION        ULTIMO SALUDO\n"
            "laptop  desconectado  10.8.0.3         " + ostrel::wireguard::_last_seen(1700000000) + "\n"
            "phone   desconectado  10.8.0.2         nunca\n");
}

}  // namespace
