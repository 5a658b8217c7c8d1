#include "base/files.h"

#include <cerrno>
#include <clocale>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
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
  // The rename cannot happen (a folder holds the name): an error, and the
  // temporary does not stay behind.
  fs::create_directories(dir / "keep" / "inside");
  EXPECT_THROW(write_file_atomic(dir / "keep", "new"), FileError);
  EXPECT_TRUE(fs::is_directory(dir / "keep" / "inside"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Files, ReadAndPrivateDirAndTrim) {
  veltra::testing::TempDir dir;
  EXPECT_FALSE(read_file(dir / "missing").has_value());
  EXPECT_THROW(read_file_or_throw(dir / "missing"), FileError);
  fs::create_directory(dir / "folder");  // a folder is not an empty file
  EXPECT_FALSE(read_file(dir / "folder").has_value());
  EXPECT_THROW(read_file_or_throw(dir / "folder"), FileError);
  EXPECT_FALSE(ensure_private_dir(dir.write("file", "") / "x"));
  EXPECT_EQ(trim("  \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(utf8_prefix(std::string(120, 'h'), 100), std::string(100, 'h'));
  EXPECT_EQ(utf8_prefix("abc", 100), "abc");
  EXPECT_EQ(utf8_prefix("aéé€", 2), "aé");
  EXPECT_EQ(utf8_prefix("😀😀", 1), "😀");
  EXPECT_EQ(utf8_prefix("", 0), "");
}

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// The pid of a process that has ended (its temporaries have no writer).
long dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// What someone with write access to the target's folder plants beside it
// before root writes there: the writer creates a new temporary of its own
// every time, so the planted link or file is neither followed nor reused, and
// whoever holds the planted file open reads nothing of the new content.
TEST(AtomicWrite, PlantedLinkOrFileBesideTheTargetIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target, const fs::path& victim)> plant;
  } cases[] = {
      {"link at <target>.tmp", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t.string() + ".tmp"); }},
      {"link at a guessed <target>.<pid>.tmp",
       [](const fs::path& t, const fs::path& v) {
         fs::create_symlink(v, t.string() + "." + std::to_string(getpid()) + ".tmp");
       }},
      {"regular file at <target>.tmp", [](const fs::path& t, const fs::path&) {
         std::ofstream(t.string() + ".tmp") << "planted";
         fs::permissions(t.string() + ".tmp", fs::perms::all);
       }},
      {"link at the target itself", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
  };
  for (const auto& c : cases) {
    for (bool secret : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (secret ? ", 0600" : ", default mode"));
      veltra::testing::TempDir dir;
      auto victim = dir.write("victim/passwd", "root:x:0:0\n");
      auto target = dir / "user" / "phone.png";
      fs::create_directories(target.parent_path());
      fs::permissions(victim, MODE_0644);
      c.plant(target, victim);
      int held = ::open((target.string() + ".tmp").c_str(), O_RDONLY | O_NOFOLLOW);
      if (secret) write_private_file(target, "PRIVATE KEY");
      else write_file_atomic(target, "PRIVATE KEY");
      EXPECT_EQ(read_file(victim), "root:x:0:0\n");
      EXPECT_EQ(mode_of(victim), 0644u);
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_EQ(read_file(target), "PRIVATE KEY");
      if (secret) EXPECT_EQ(mode_of(target), 0600u);
      if (held >= 0) {
        char buf[64] = {0};
        ssize_t n = ::read(held, buf, sizeof buf - 1);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).find("PRIVATE"), std::string::npos);
        ::close(held);
      }
    }
  }
}

// The PNG a user asked for under sudo: theirs from the moment it has its
// name, still 0600, and no folder made for it on the way.
TEST(AtomicWrite, OwnedFileBelongsToTheCallerFromTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  veltra::testing::TempDir dir;
  auto target = dir / "phone.png";
  fs::create_symlink(dir.write("victim", "keep"), target.string() + ".tmp");
  write_file_owned(target, "png", FileOwner{4242, 4343});
  struct stat st{};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_THROW(write_file_owned(dir / "missing" / "phone.png", "png", FileOwner{4242, 4343}), FileError);
}

// A secret kept where others can write could be swapped under the product
// (a planted agent.yaml read back as the device's own): refused, naming the
// folder. Files that are not secret, and a file handed to its user, are not.
TEST(AtomicWrite, PrivateFileRefusedInAFolderOthersCanWriteTo) {
  veltra::testing::TempDir dir;
  struct Case {
    const char* name;
    fs::perms mode;
    bool refused;
  } cases[] = {
      {"shared-tmp", fs::perms::all | fs::perms::sticky_bit, true},
      {"group-writable", MODE_0700 | fs::perms::group_all, true},
      {"world-readable", MODE_0700 | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec,
       false},
      {"private", MODE_0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = dir / c.name;
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    if (c.refused) {
      try {
        write_private_file(folder / "agent.yaml", "device_token: t\n");
        ADD_FAILURE() << "written";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
      }
      EXPECT_FALSE(fs::exists(folder / "agent.yaml"));
    } else {
      EXPECT_NO_THROW(write_private_file(folder / "agent.yaml", "device_token: t\n"));
    }
    EXPECT_NO_THROW(write_file_atomic(folder / "estado.json", "{}", WriteOptions{MODE_0644}));
    EXPECT_EQ(writable_by_others(folder), c.refused);
  }
}

TEST(StaleTemps, NamesOfTheWritersTemporariesAreRecognised) {
  struct Case {
    const char* name;
    bool sibling;
    long pid;
  } cases[] = {
      {"wg0.conf.tmp", true, 0},
      {"wg0.conf.4242.0123456789abcdef.tmp", true, 4242},
      {"wg0.conf.4242.0123456789ABCDEF.tmp", true, 4242},
      {"wg0.conf.4242.0123456789abcde.tmp", false, 0},    // 15 digits
      {"wg0.conf.42x2.0123456789abcdef.tmp", false, 0},
      {"wg0.conf..0123456789abcdef.tmp", false, 0},
      {"wg0.confx.tmp", false, 0},
      {"wg0.conf", false, 0},
      {"wg0.conf.bak", false, 0},
      {"other.conf.tmp", false, 0},
  };
  for (const auto& c : cases) {
    long pid = -1;
    EXPECT_EQ(is_temp_sibling(c.name, "wg0.conf", &pid), c.sibling) << c.name;
    EXPECT_EQ(pid, c.pid) << c.name;
  }
}

// After a power cut the half-written copies of keys stay for ever unless
// swept: those whose writer is gone go, a running writer keeps its own, and
// in a shared folder nothing but the target's own siblings is touched.
TEST(StaleTemps, SweepRemovesLeftoversOfWritersThatAreGone) {
  veltra::testing::TempDir dir;
  const std::string dead = std::to_string(dead_pid()), alive = std::to_string(getpid());
  auto target = dir.write("wg/wg0.conf", "[Interface]\n");
  std::vector<fs::path> stale = {dir.write("wg/wg0.conf.tmp", "half"),
                                 dir.write("wg/wg0.conf." + dead + ".00112233aabbccdd.tmp", "half")};
  fs::create_symlink("/etc/passwd", dir / "wg" / ("wg0.conf." + dead + ".ffffffffffffffff.tmp"));
  stale.push_back(dir / "wg" / ("wg0.conf." + dead + ".ffffffffffffffff.tmp"));
  auto running = dir.write("wg/wg0.conf." + alive + ".0000000000000001.tmp", "being written");
  auto foreign = dir.write("wg/other.tmp", "not ours");
  EXPECT_EQ(sweep_stale_temps(target), 3u);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // A folder of the product's own: every stale temporary, whatever its target.
  auto clients = dir / "clients";
  auto a = dir.write("clients/movil.conf.tmp", "PrivateKey = x");
  auto b = dir.write("clients/clients.json." + dead + ".0123456789abcdef.tmp", "{");
  auto c = dir.write("clients/portatil.conf." + alive + ".0123456789abcdef.tmp", "PrivateKey = y");
  auto kept = dir.write("clients/movil.conf", "PrivateKey = x");
  fs::create_directory(clients / "folder.tmp");
  EXPECT_EQ(sweep_stale_temps_in(clients), 2u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(clients / "folder.tmp"));
  EXPECT_EQ(sweep_stale_temps_in(dir / "missing"), 0u);
  // A folder others write to (a data_dir pointed at /tmp) holds their files too.
  auto others = dir.write("shared/report.tmp", "someone else's");
  fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(sweep_stale_temps_in(dir / "shared"), 0u);
  EXPECT_TRUE(fs::exists(others));

  // Removing a file for good takes every copy with it, a running writer's too.
  EXPECT_TRUE(remove_with_temps(clients / "portatil.conf"));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(remove_with_temps(kept));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(remove_with_temps(clients / "never-there.conf"));
}

// Only folders the product creates are closed to others: one that exists
// (a data_dir pointed at /var/lib, or /tmp, by mistake) keeps its mode.
TEST(PrivateDir, OnlyFoldersItCreatesAreMadePrivate) {
  veltra::testing::TempDir dir;
  auto shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  auto open_one = dir / "lib";
  fs::create_directory(open_one);
  fs::permissions(open_one, MODE_0644 | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

  ASSERT_TRUE(ensure_private_dir(shared));
  EXPECT_EQ(mode_of(shared), 01777u);
  ASSERT_TRUE(ensure_private_dir(open_one));
  EXPECT_EQ(mode_of(open_one), 0755u);
  ASSERT_TRUE(ensure_private_dir(open_one / "veltra" / "data"));
  EXPECT_EQ(mode_of(open_one), 0755u);
  EXPECT_EQ(mode_of(open_one / "veltra"), 0700u);
  EXPECT_EQ(mode_of(open_one / "veltra" / "data"), 0700u);
  EXPECT_FALSE(ensure_private_dir(dir.write("file", "") / "x"));
}

// A name shown on a terminal cannot drive it: controls and broken UTF-8
// become visible escapes, ordinary and accented text stays as it is.
TEST(Printable, ControlCharactersAreShownEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"movil-ana_2.x", "movil-ana_2.x"},
      {"portátil €😀", "portátil €😀"},
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nnext\r\t", "line\\x0anext\\x0d\\x09"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b" "31m", "c1\\xc2\\x9b31m"},  // U+009B: CSI on some terminals
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"over\xc0\xaf", "over\\xc0\\xaf"},  // overlong "/"
      {"back\\x1b", "back\\\\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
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
