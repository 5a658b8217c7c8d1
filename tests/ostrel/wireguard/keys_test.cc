/*
 * Checks that WireGuard keys come out the same whether the wg program or the library code handles
 * them. The genkey and pubkey calls go through wg when find_wg locates it on PATH and fall back to
 * the library otherwise, while public_from_private stays in the library and so serves as the
 * reference. Each test picks the path by setting PATH, and mostly a fake process runner, through
 * scoped objects that must exist before the first key call. The last test drops the fake and
 * compares both paths against the installed tool.
 */
#include "ostrel/wireguard/keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/platform.h"
#include "fake_process_runner.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

using veltra::testing::FakeProcessRunner;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

namespace fs = std::filesystem;

// An executable placeholder, so that the tool lookup finds "wg" in `dir`.
std::string stub_tool(const TempDir& dir, const std::string& name) {
  // The script is only there to be found: the fake runner answers in its place, and exit status 99
  // would show up if it were really started.
  auto p = dir.write("bin/" + name, "#!/bin/sh\nexit 99\n");
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// A key is 32 bytes: ten groups of three give 40 characters, and the two bytes left over give
// three more and one '=', 44 in all.
void expect_key_shape(const std::string& key) {
  EXPECT_EQ(key.size(), 44u) << key;
  EXPECT_EQ(key.back(), '=') << key;
  EXPECT_TRUE(is_valid_key(key)) << key;
}

// RFC 7748 section 6.1 (Alice's private and public key), in base64.
const char* RFC_PRIVATE = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const char* RFC_PUBLIC = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(Keys, LibraryPathWithoutTheTool) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "empty").c_str());
  veltra::ScopedOs os(veltra::Os::Linux);
  FakeProcessRunner fake;
  fake.strict();
  veltra::ScopedProcessRunner scoped(fake);

  EXPECT_FALSE(find_wg());
  EXPECT_EQ(pubkey(RFC_PRIVATE), RFC_PUBLIC);
  EXPECT_EQ(public_from_private(RFC_PRIVATE), RFC_PUBLIC);
  std::string priv = genkey();
  expect_key_shape(priv);
  expect_key_shape(pubkey(priv));
  EXPECT_EQ(pubkey(priv), public_from_private(priv));
  auto [p2, pub2] = generate_keypair();
  expect_key_shape(p2);
  EXPECT_EQ(public_from_private(p2), pub2);
  EXPECT_NE(p2, priv);
  // The set drops duplicates, so a size of 50 proves that no two of the 50 keys are equal.
  std::set<std::string> psks;
  for (int i = 0; i < 50; ++i) psks.insert(genpsk());
  EXPECT_EQ(psks.size(), 50u);
  for (const auto& k : psks) expect_key_shape(k);
  EXPECT_TRUE(fake.commands().empty());  // no tool, no process
}

TEST(Keys, ToolPathRunsWgWithTheKeyOnStandardInput) {
  TempDir dir;
  // The fake answers are registered under this full path, so they match only if the code runs
  // exactly what find_wg returned.
  std::string wg = stub_tool(dir, "wg");
  ScopedEnv path("PATH", (dir / "bin").c_str());
  FakeProcessRunner fake;
  fake.strict();
  // The answer ends in a newline as the tool's output does; genkey has to strip it to equal
  // RFC_PRIVATE below.
  fake.on({wg, "genkey"}, veltra::testing::ok(std::string(RFC_PRIVATE) + "\n"));
  fake.on({wg, "pubkey"}, veltra::testing::ok(std::string(RFC_PUBLIC) + "\n"));
  veltra::ScopedProcessRunner scoped(fake);

  EXPECT_EQ(find_wg(), wg);
  EXPECT_EQ(genkey(), RFC_PRIVATE);
  EXPECT_EQ(pubkey(RFC_PRIVATE), RFC_PUBLIC);
  expect_key_shape(genpsk());  // never through the tool
  auto calls = fake.calls();
  // Stops here on a wrong count, because calls[1] is read next. The two calls are genkey and
  // pubkey.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv, (veltra::Argv{wg, "pubkey"}));
  // The private key travels on standard input, not in argv, where a process listing could show it.
  EXPECT_EQ(calls[1].options.input, std::string(RFC_PRIVATE) + "\n");
}

TEST(Keys, RunWgErrors) {
  TempDir dir;
  {
    // This block ends before the stub is created, so the old PATH is back by then. Inside it
    // run_wg throws for want of a tool, yet genkey and pubkey still succeed through the library.
    ScopedEnv path("PATH", (dir / "empty").c_str());
    veltra::ScopedOs os(veltra::Os::Windows);  // no WireGuard for Windows installed either
    try {
      run_wg({"show"});
      FAIL() << "expected WgNotFoundError";
    } catch (const WgNotFoundError& e) {
      EXPECT_STREQ(e.what(), "No se encontro la herramienta 'wg' de WireGuard.");
    }
    expect_key_shape(genkey());
    EXPECT_EQ(pubkey(RFC_PRIVATE), RFC_PUBLIC);
  }
  std::string wg = stub_tool(dir, "wg");
  ScopedEnv path("PATH", (dir / "bin").c_str());
  FakeProcessRunner fake;
  fake.on({wg, "pubkey"}, veltra::testing::fail(1, "Key is not the correct length or format\n"));
  veltra::ScopedProcessRunner scoped(fake);
  try {
    // With a tool present the text is handed over unchecked, so the refusal comes from wg as
    // WgProcessError, not from the library as KeyFormatError.
    pubkey("not a key");
    FAIL() << "expected WgProcessError";
  } catch (const WgProcessError& e) {
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_NE(std::string(e.what()).find("Key is not the correct length or format"), std::string::npos);
  }
  // With false as the third argument a non-zero exit comes back in the result instead of being
  // thrown.
  auto r = run_wg({"pubkey"}, std::string("x\n"), false);
  EXPECT_EQ(r.exit_code, 1);
}

TEST(Keys, MalformedKeyTextIsRefusedNotMisread) {
  // Length alone does not decide: several cases have 44 characters. In the trailing bits case the
  // final 'o' (40, binary 101000) becomes 'p' (41, 101001), setting a bit that belongs to no byte.
  // The last case passes its length explicitly, since the string would otherwise end at the
  // embedded NUL.
  const std::string cases[] = {
      "",
      "abc",
      std::string(RFC_PRIVATE).substr(0, 43),                    // padding missing
      std::string(RFC_PRIVATE) + "=",                             // 45 characters
      " " + std::string(RFC_PRIVATE).substr(0, 43),               // space in place of a character
      std::string(RFC_PRIVATE).substr(0, 42) + "==",              // 31 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC-=",            // URL-safe alphabet
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",            // trailing bits not zero
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",        // 35 bytes
      std::string(RFC_PRIVATE) + "\n",                            // untrimmed (library path)
      std::string("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC\0=", 44),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(is_valid_key(text)) << text;
    EXPECT_THROW(public_from_private(text), KeyFormatError) << text;
    EXPECT_THROW(decode_key(text), KeyFormatError) << text;
  }
  try {
    public_from_private("c2VjcmV0");
  } catch (const KeyFormatError& e) {
    EXPECT_EQ(std::string(e.what()).find("c2VjcmV0"), std::string::npos);  // never echoes the secret
  }
  EXPECT_EQ(encode_key(decode_key(RFC_PRIVATE)), RFC_PRIVATE);
}

// Keys of the tool and of the library are interchangeable: checked against the real `wg`.
TEST(Keys, InterchangeableWithTheRealWgTool) {
  veltra::ScopedOs os(veltra::Os::Linux);
  if (!find_wg()) GTEST_SKIP() << "skipped: the wg tool (wireguard-tools) is not installed";
  // Each round crosses over both ways: the library derives from a tool key, then the tool from a
  // library key.
  for (int i = 0; i < 10; ++i) {
    std::string tool_private = genkey();
    expect_key_shape(tool_private);
    EXPECT_EQ(pubkey(tool_private), public_from_private(tool_private));
    auto [lib_private, lib_public] = generate_keypair();
    EXPECT_EQ(pubkey(lib_private), lib_public);
  }
  EXPECT_EQ(pubkey(RFC_PRIVATE), RFC_PUBLIC);
  // The tool trims what it reads; the library path is strict.
  EXPECT_EQ(pubkey("  " + std::string(RFC_PRIVATE) + " "), RFC_PUBLIC);
  EXPECT_THROW(public_from_private("  " + std::string(RFC_PRIVATE)), KeyFormatError);
  EXPECT_THROW(pubkey("not a key"), WgProcessError);
}

}  // namespace
}  // namespace ostrel::wireguard
