#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "ostrel/provisioning.h"
#include "ostrel/websocket/clientes.h"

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

}  // namespace
}  // namespace ostrel::testing
