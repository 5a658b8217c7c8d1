#include "base/files.h"

#include <cerrno>
#include <clocale>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/messages.h"
#include "temp_dir.h"

using namespace veltra;

TEST(AtomicWrite, ReplacesContentLeavesNoTemporaryAndSetsTheMode) {
  veltra::testing::TempDir dir;
  auto path = dir / "sub" / "estado.json";
  write_file_atomic(path, "one");
  write_file_atomic(path, "two");
  EXPECT_EQ(read_file(path), "two");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  mode_t old = umask(0077);
  write_file_atomic(dir / "public", "x", WriteOptions{MODE_0644});
  umask(old);
  EXPECT_EQ(fs::status(dir / "public").permissions() & fs::perms::all, MODE_0644);

  write_private_file(dir / "relay.key", "secret");
  EXPECT_EQ(fs::status(dir / "relay.key").permissions() & fs::perms::all, MODE_0600);
}

TEST(AtomicWrite, ReaderNeverSeesAHalfWrittenFile) {
  veltra::testing::TempDir dir;
  auto path = dir / "ports.yaml";
  const std::string a(200000, 'a'), b(200000, 'b');
  write_file_atomic(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto c = read_file(path);
      if (!c) continue;
      ++reads;
      if (*c != a && *c != b) ++bad;
    }
  });
  std::thread writer2([&] {
    for (int i = 0; i < 100; ++i) write_file_atomic(path, b, WriteOptions{std::nullopt, true, false});
  });
  for (int i = 0; i < 100; ++i) write_file_atomic(path, a, WriteOptions{std::nullopt, true, false});
  writer2.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

TEST(AtomicWrite, FailureIsAnErrorAndLeavesTheOldFile) {
  veltra::testing::TempDir dir;
  auto blocker = dir.write("not-a-dir", "x");
  EXPECT_THROW(write_file_atomic(blocker / "f", "y"), FileError);
  auto target = dir.write("keep", "old");
  fs::create_directory(dir / "keep.tmp");  // the temporary cannot be created
  EXPECT_THROW(write_file_atomic(target, "new"), FileError);
  EXPECT_EQ(read_file(target), "old");
}

TEST(Files, ReadAndPrivateDirAndTrim) {
  veltra::testing::TempDir dir;
  EXPECT_FALSE(read_file(dir / "missing").has_value());
  EXPECT_THROW(read_file_or_throw(dir / "missing"), FileError);
  fs::create_directory(dir / "folder");  // a folder is not an empty file
  EXPECT_FALSE(read_file(dir / "folder").has_value());
  EXPECT_THROW(read_file_or_throw(dir / "folder"), FileError);
  auto d = dir / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(d));
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, MODE_0700);
  EXPECT_FALSE(ensure_private_dir(dir.write("file", "") / "x"));
  EXPECT_EQ(trim("  \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(utf8_prefix(std::string(120, 'h'), 100), std::string(100, 'h'));
  EXPECT_EQ(utf8_prefix("abc", 100), "abc");
  EXPECT_EQ(utf8_prefix("aéé€", 2), "aé");
  EXPECT_EQ(utf8_prefix("😀😀", 1), "😀");
  EXPECT_EQ(utf8_prefix("", 0), "");
}

// Errors of the shared code speak the command's language whatever the
// locale: Spanish for the console commands, English for DDNS.
TEST(SharedErrorTexts, FollowTheCommandsLanguageNotTheLocale) {
  veltra::testing::TempDir dir;
  const fs::path missing = dir / "no-hay.yaml";
  auto error_of = [](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  struct Case {
    MessageLanguage language;
    std::string read, yaml;
  } cases[] = {
      {MessageLanguage::Spanish, "no se puede leer " + missing.string() + ": no existe",
       "no es YAML valido (linea 3, columna 1)"},
      {MessageLanguage::English, "cannot read " + missing.string() + ": No such file or directory", "yaml-cpp: error"},
  };
  // The locale the user may have (installed or not): the texts must not follow it.
  const char* before = std::setlocale(LC_ALL, nullptr);
  std::string saved = before ? before : "C";
  std::setlocale(LC_ALL, "es_ES.UTF-8");
  for (const auto& c : cases) {
    set_message_language(c.language);
    EXPECT_EQ(error_of([&] { read_file_or_throw(missing); }), c.read);
    std::string yaml = error_of([] { parse_yaml("a: 1\nb: [2\n"); });
    EXPECT_EQ(yaml.rfind(c.yaml, 0), 0u) << yaml;
  }
  set_message_language(MessageLanguage::Spanish);
  EXPECT_EQ(system_error_text(EACCES), "permiso denegado");
  std::setlocale(LC_ALL, saved.c_str());
}
