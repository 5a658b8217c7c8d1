#include <gtest/gtest.h>

#include "base/platform.h"
#include "channel_fixture.h"
#include "fake_process_runner.h"
#include "ostrel/provisioning.h"
#include "ostrel/websocket/clientes.h"
#include "ostrel/wireguard/keys.h"
#include "ostrel/wireguard/wgconf.h"

namespace ostrel::testing {
namespace {

using Lines = std::vector<std::string>;

struct Clientes : ChannelFixture {};

TEST_F(Clientes, AbsentListTouchesNothingEmptyListRemovesAll) {
  backend->add_client("a");
  EXPECT_TRUE(rehacer_clientes(*ctx, std::nullopt).empty());
  EXPECT_TRUE(rehacer_clientes(*ctx, parse_provisioning(Json{{"clients", "a"}}).clients).empty());
  EXPECT_EQ(backend->generation_of("a"), 1);
  EXPECT_EQ(rehacer_clientes(*ctx, std::vector<std::string>{}),
            (Lines{"Borrados los 1 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta."}));
  EXPECT_TRUE(backend->list_clients().empty());
  EXPECT_EQ(backend->routes_checked, 1);
}

TEST_F(Clientes, ServingRemakesWithNewKeysAndUploads) {
  backend->add_client("movil");
  backend->add_client("viejo");
  // Files of former clients go; a current client's stays; other files stay.
  dir.write("clients/antiguo.conf", "x");
  dir.write("clients/notas.txt", "x");
  auto lines = sync_clients(*ctx, parse_provisioning(Json{{"clients", {"movil", 7}}}).clients, "Casa");
  EXPECT_EQ(lines, (Lines{"Borrados los 2 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Cliente 'movil' rehecho con claves nuevas; configuracion subida (OK).",
                          "Cliente '7' rehecho con claves nuevas; configuracion subida (OK).",
                          "Borrada la configuracion huerfana 'antiguo.conf'."}));
  EXPECT_EQ(backend->generation_of("movil"), 3);
  EXPECT_EQ(backend->generation_of("viejo"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "clients/movil.conf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "clients/notas.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "clients/antiguo.conf"));
  auto uploads = posts_to("/get-ovpn-file-notify/");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].body.find("Casa"), std::string::npos);
}

TEST_F(Clientes, StoppedServerDefersDeliveryAndFailuresBecomeLines) {
  backend->running = false;
  answer("/get-ovpn-file-notify/", 500, "x");
  auto lines = rehacer_clientes(*ctx, std::vector<std::string>{"a", "b"});
  EXPECT_EQ(lines, (Lines{"Cliente 'a' rehecho con claves nuevas.", "Cliente 'b' rehecho con claves nuevas.",
                          "El servidor esta parado: las configuraciones se entregaran cuando arranque."}));
  EXPECT_TRUE(posts_to("/get-ovpn-file-notify/").empty());

  backend->running = true;
  lines = rehacer_clientes(*ctx, std::vector<std::string>{"a"});
  EXPECT_EQ(lines.at(1), "Cliente 'a' rehecho con claves nuevas; configuracion subida (ERROR).");
  backend->fail_add = true;
  lines = rehacer_clientes(*ctx, std::vector<std::string>{"a"});
  EXPECT_EQ(lines.at(1), "No se pudo rehacer el cliente 'a': no se pudo crear");

  backend->fail_list = true;
  EXPECT_EQ(rehacer_clientes(*ctx, std::vector<std::string>{"a"}),
            (Lines{"No se pudieron listar los clientes locales: servidor ilegible"}));
}

TEST_F(Clientes, OnlyTheClientsFolderUnderTheDataDirIsSwept) {
  veltra::testing::TempDir elsewhere;
  elsewhere.write("ajeno.conf", "x");
  Json data = settings_data();
  data["wireguard"]["configs_dir"] = elsewhere.path().string();
  make_context(data);
  EXPECT_TRUE(_confs_huerfanas(*ctx, std::vector<std::string>{}).empty());
  // Compared as written: a sibling whose name only begins like the data dir is outside.
  data["wireguard"]["configs_dir"] = dir.path().string() + "-x";
  make_context(data);
  EXPECT_TRUE(_confs_huerfanas(*ctx, std::vector<std::string>{}).empty());
  make_context(settings_data());
  dir.write("clients/b.conf", "x");
  dir.write("clients/a.conf", "x");
  auto found = _confs_huerfanas(*ctx, std::vector<std::string>{"b"});
  EXPECT_EQ(found, (std::vector<std::filesystem::path>{dir / "clients/a.conf"}));
}

// Pinned clients through the real re-creation pass and the native backend's
// real files and keys (the interface is down: no tool runs).
struct ClientesFijados : ChannelFixture {
  veltra::testing::ScopedEnv no_tools{"PATH", (dir / "bin").c_str()};
  veltra::ScopedOs linux_os{veltra::Os::Linux};
  veltra::testing::FakeProcessRunner runner;
  veltra::ScopedProcessRunner use_runner{runner};
  std::shared_ptr<wireguard::NativeBackend> native;

  void SetUp() override {
    ChannelFixture::SetUp();
    std::filesystem::create_directories(dir / "bin");
    runner.strict();
    veltra::write_private_file(dir / "wg-fijos.conf", "[Interface]\nPrivateKey = " + wireguard::genkey() +
                                                          "\nAddress = 10.8.0.1/24\nListenPort = 51820\n");
    Json data = settings_data();
    data["wireguard"]["server_conf"] = (dir / "wg-fijos.conf").string();
    data["wireguard"]["interface"] = "wg-fijos";
    data["wireguard"]["endpoint_host"] = "vpn.example.net";
    native = std::make_shared<wireguard::NativeBackend>(Settings(data));
    ctx->backend = native;
  }
  std::string private_key(const std::string& name) {
    return wireguard::parse(veltra::read_file_or_throw(native->client_conf_path(name))).get("PrivateKey").value();
  }
};

TEST_F(ClientesFijados, PinnedKeepsItsKeysUnpinnedAndMismatchedAreRemade) {
  for (const char* name : {"movil", "portatil", "tablet", "ido"}) native->add_client(name);
  native->pin("movil");
  native->pin("tablet");
  native->pin("ido");  // pinned, but the account no longer has it
  const std::string movil = private_key("movil"), portatil = private_key("portatil");
  // The tablet's file holds keys of another generation: its code is dead anyway.
  auto conf = wireguard::parse(veltra::read_file_or_throw(native->client_conf_path("tablet")));
  conf.interface.set("PrivateKey", wireguard::genkey());
  veltra::write_private_file(native->client_conf_path("tablet"), wireguard::dump(conf));

  int new_keys = -1;
  auto lines = rehacer_clientes(*ctx, std::vector<std::string>{"movil", "portatil", "tablet"}, "Casa", &new_keys);
  EXPECT_EQ(lines, (Lines{"Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Cliente 'movil' fijado: conserva sus claves.",
                          "Cliente 'portatil' rehecho con claves nuevas.",
                          "Cliente 'tablet' fijado, pero sus claves ya no casaban con el servidor: su codigo QR "
                          "anterior deja de valer.",
                          "Cliente 'tablet' rehecho con claves nuevas.",
                          "El servidor esta parado: las configuraciones se entregaran cuando arranque."}));
  EXPECT_EQ(new_keys, 2);
  EXPECT_EQ(private_key("movil"), movil);
  EXPECT_NE(private_key("portatil"), portatil);
  EXPECT_TRUE(native->conf_hace_pareja("tablet"));
  // The pins: kept, remembered as re-made, and gone with the client that went.
  ASSERT_TRUE(native->pin_of("movil"));
  EXPECT_FALSE(native->pin_of("movil")->remade);
  ASSERT_TRUE(native->pin_of("tablet"));
  EXPECT_EQ(native->pin_of("tablet")->remade, wireguard::_today());
  EXPECT_FALSE(native->pin_of("portatil"));
  EXPECT_FALSE(std::filesystem::exists(native->pin_path("ido")));
  // A pin whose client vanished by other means goes too.
  dir.write("clients/huerfano.pin", "{}");
  rehacer_clientes(*ctx, std::vector<std::string>{"movil"});
  EXPECT_FALSE(std::filesystem::exists(dir / "clients/huerfano.pin"));
  EXPECT_EQ(private_key("movil"), movil);
}

TEST_F(Clientes, PinnedClientIsUploadedAgainWhileServing) {
  backend->add_client("movil");
  backend->pin("movil");
  int new_keys = -1;
  auto lines = rehacer_clientes(*ctx, std::vector<std::string>{"movil"}, "Casa", &new_keys);
  EXPECT_EQ(lines, (Lines{"Cliente 'movil' fijado: conserva sus claves; configuracion subida (OK)."}));
  EXPECT_EQ(new_keys, 0);
  EXPECT_EQ(backend->generation_of("movil"), 1);
  EXPECT_EQ(posts_to("/get-ovpn-file-notify/").size(), 1u);
}

}  // namespace
}  // namespace ostrel::testing
