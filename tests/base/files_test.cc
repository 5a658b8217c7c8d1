#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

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
