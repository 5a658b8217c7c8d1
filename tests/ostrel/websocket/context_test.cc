#include <gtest/gtest.h>

#include "base/token_cipher.h"
#include "channel_fixture.h"
#include "ostrel/websocket/context.h"

namespace ostrel {
namespace {

using veltra::testing::TempDir;

TEST(WsToken, ReadyTokenWinsAndTheKeyFileIsNotRead) {
  TempDir dir;
  // The key file does not even exist: reading it would fail.
  EXPECT_EQ(build_ws_token("dt", "a@b.c", {.ws_token = "ready", .key_file = dir / "missing"}), "ready");
}

TEST(WsToken, FailuresCarryTheirTexts) {
  TempDir dir;
  struct Case {
    TokenSource source;
    std::string message;
  } cases[] = {
      {{}, "Hace falta ws_token, key o key_file."},
      {{.key_file = dir / "nokey"},
       "No existe la clave compartida en " + (dir / "nokey").string() +
           ". Usa un token ya cifrado (ws_token) o crea el fichero."},
      {{.key_file = dir.write("blank", "\n")}, "La clave compartida en " + (dir / "blank").string() + " esta vacia."},
  };
  for (const auto& c : cases) {
    try {
      build_ws_token("dt", "a@b.c", c.source);
      ADD_FAILURE() << "no TokenError for " << c.message;
    } catch (const TokenError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(WsToken, LocalTokenDecryptsToTheCredentialsInOrder) {
  TempDir dir;
  auto key_file = dir.write("token", "  clave-compartida \n");
  EXPECT_EQ(read_key(key_file), "clave-compartida");
  for (const TokenSource& source : {TokenSource{.key = "clave-compartida"}, TokenSource{.key_file = key_file}}) {
    std::string token = build_ws_token("dev-tok", "ana@example.com", source);
    auto plain = veltra::decrypt_text("clave-compartida", token);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, R"({"device_token":"dev-tok","email":"ana@example.com"})");
  }
}

TEST(WsToken, BuildContextUsesTheSettingsKeyFile) {
  TempDir dir;
  auto key_file = dir.write("token", "k1");
  Settings settings(Json{{"data_dir", dir.path().string()}, {"key_file", key_file.string()}, {"device_id", "d"}});
  auto ctx = build_context("dt", "e@x", {.settings = settings});
  EXPECT_EQ(veltra::decrypt_text("k1", ctx->ws_token).value_or(""), R"({"device_token":"dt","email":"e@x"})");
  EXPECT_TRUE(ctx->state_snapshot().empty());
  EXPECT_FALSE(ctx->on_unlinked);
  EXPECT_FALSE(ctx->relay_status);
  std::filesystem::remove(key_file);
  EXPECT_THROW(build_context("dt", "e@x", {.settings = settings}), TokenError);
  EXPECT_EQ(build_context("dt", "e@x", {.ws_token = "w", .settings = settings})->ws_token, "w");
}

TEST(ChannelQuery, TokenFirstThenDeviceIdFormEncoded) {
  NotifyContext ctx;
  ctx.settings = Settings(Json{{"device_id", "id 1/2"}});
  ctx.ws_token = "a+b/c=";
  EXPECT_EQ(ctx.query(), "token=a%2Bb%2Fc%3D&device_id=id%201%2F2");
}

}  // namespace
}  // namespace ostrel
