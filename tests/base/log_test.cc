#include "base/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/stderr_capture.h"
#include "temp_dir.h"

using namespace veltra;
using veltra::testing::TempDir;

VELTRA_LOGGER(lc_runlock, "runlock")

TEST(Log, LineFormatMatchesTheLogFileLayout) {
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR) runlock: hola mundo)");
  for (QtMsgType t : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg}) {
    std::string l = format_log_line(t, "runlock", "hola mundo");
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_NE(format_log_line(QtCriticalMsg, "x", "m").find(" ERROR x: m"), std::string::npos);
}

TEST(Log, AppendsToTheDataDirectoryFileOrFallsBackSilently) {
  TempDir dir;
  auto used = setup_logging(dir / "data");
  ASSERT_EQ(used, dir / "data" / LOG_FILE_NAME);
  log_info(lc_runlock(), "Agente %s en marcha", "uno");
  log_debug(lc_runlock(), "no se escribe");
  auto content = read_file(used).value_or("");
  EXPECT_NE(content.find(" INFO runlock: Agente uno en marcha\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("no se escribe"), std::string::npos);

  // A data directory that cannot be created: standard error only, no failure.
  auto blocker = dir.write("file", "");
  EXPECT_TRUE(setup_logging(blocker / "sub").empty());
  log_warning(lc_runlock(), "sigue funcionando");
  setup_logging();
}

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The log holds the account's e-mail: the log is 0600 whether the log set-up
// makes it or finds it more open (left by an older version, or made under a
// permissive umask). The data directory is 0700 when the set-up makes it; one
// that already exists keeps its mode (it may not be the product's: a data_dir
// pointed at /var/lib), and one that others can write to gets no log at all.
TEST(Log, DataDirectoryAndLogFileArePrivate) {
  TempDir dir;
  mode_t saved = umask(022);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    mode_t dir_mode;  // afterwards
    bool logs;
  } cases[] = {
      {"made by the log set-up", [](const std::filesystem::path&) {}, 0700, true},
      {"found open",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data);
         chmod(data.c_str(), 0755);
         write_file_atomic(data / LOG_FILE_NAME, "old line\n", WriteOptions{MODE_0644});
       },
       0755, true},
      {"found writable by others",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data);
         chmod(data.c_str(), 01777);
       },
       01777, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto data = dir / ("data" + std::to_string(++n)) / "veltra";
    c.prepare(data);
    ASSERT_EQ(setup_logging(data), c.logs ? data / LOG_FILE_NAME : std::filesystem::path()) << c.what;
    log_info(lc_runlock(), "linea %s", c.what);
    struct stat st{};
    ASSERT_EQ(stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.dir_mode) << c.what;
    if (!c.logs) {
      EXPECT_FALSE(std::filesystem::exists(data / LOG_FILE_NAME)) << c.what;
      continue;
    }
    ASSERT_EQ(stat((data / LOG_FILE_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    EXPECT_NE(read_file(data / LOG_FILE_NAME).value_or("").find("linea " + std::string(c.what)), std::string::npos);
  }
  setup_logging();
  umask(saved);
}

// Standard error sent to a file until restore() (or the end of the scope).
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// What a library prints on standard error by itself is caught and handed
// back; our own log lines written meanwhile, from any thread, still reach
// standard error, and standard error is whole again afterwards.
TEST(Log, CapturedStandardErrorKeepsOurOwnLines) {
  TempDir dir;
  auto path = dir / "err";
  StderrToFile redirect(path);
  setup_stderr_logging(LogFormat::LevelMessage);
  std::string caught = capture_stderr([] {
    std::fprintf(stderr, "sendto: Network is unreachable\n");
    std::fflush(stderr);
    std::thread([] { log_warning(lc_runlock(), "otro hilo: %s", "sigue"); }).join();
    (void)!::write(2, "sendto: Network is unreachable\n", 31);
  });
  log_info(lc_runlock(), "despues");
  std::fprintf(stderr, "directo\n");
  setup_stderr_logging(LogFormat::Full);
  redirect.restore();
  EXPECT_EQ(caught, "sendto: Network is unreachable\nsendto: Network is unreachable\n");
  EXPECT_EQ(read_file(path).value_or(""), "WARNING otro hilo: sigue\nINFO despues\ndirecto\n");
  // A failing job leaves standard error as it was.
  EXPECT_THROW(capture_stderr([] { throw std::runtime_error("x"); }), std::runtime_error);
}

// Console commands choose shorter lines; the message (with its own colons) is kept whole.
TEST(Log, ConsoleFormatsOnStandardError) {
  TempDir dir;
  auto path = dir / "err";
  StderrToFile redirect(path);
  setup_stderr_logging(LogFormat::LevelMessage);
  log_info(lc_runlock(), "Sesion: %s", "ana");
  setup_stderr_logging(LogFormat::TimeLevelMessage);
  log_warning(lc_runlock(), "aviso: dos");
  setup_stderr_logging(LogFormat::Full);
  redirect.restore();
  std::string text = read_file(path).value_or("");
  const std::regex expected(R"(INFO Sesion: ana\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING aviso: dos\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}
#endif

#ifndef _WIN32
// A log that passes its size becomes "veltra-server.log.1" and a new private
// file starts; no line is lost across the switch, only one older file is
// kept, and a process whose file another process renamed follows the name.
TEST(Log, BigLogRotatesKeepingOneOlderFileAndEveryLine) {
  TempDir dir;
  auto data = dir / "data";
  auto path = setup_logging(data);
  ASSERT_FALSE(path.empty());
  auto older = data / (std::string(LOG_FILE_NAME) + ".1");
  set_log_rotate_bytes(2000);
  std::vector<std::string> written;
  for (int i = 0; i < 100; ++i) {  // ~5 kB: two rotations
    written.push_back(strfmt("linea numero %d", i));
    log_info(lc_runlock(), written.back());
  }
  auto current = read_file(path).value_or("");
  auto previous = read_file(older).value_or("");
  EXPECT_LT(current.size(), 2000u + 100u);
  EXPECT_GE(previous.size(), 2000u);
  EXPECT_LT(previous.size(), 2000u + 100u);
  EXPECT_FALSE(std::filesystem::exists(data / (std::string(LOG_FILE_NAME) + ".2")));
  // The two files hold the newest lines in order, ending with the last one.
  std::string both = previous + current;
  size_t at = 0;
  int first = -1;
  for (int i = 0; i < 100; ++i) {
    size_t found = both.find(written[i] + "\n");
    if (found == std::string::npos) continue;
    if (first < 0) first = i;
    EXPECT_GE(found, at) << written[i];
    at = found;
  }
  EXPECT_GT(first, 0);
  EXPECT_NE(current.find(written.back() + "\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another process, appending to the same file, found it big and renamed
  // it: this process's next line goes to the new file under the name.
  std::filesystem::rename(path, older);
  write_file_atomic(path, "", WriteOptions{MODE_0600});
  {
    FILE* other = std::fopen(older.c_str(), "a");
    ASSERT_NE(other, nullptr);
    std::fputs(std::string(2000, 'x').c_str(), other);
    std::fclose(other);
  }
  log_info(lc_runlock(), "tras la rotacion ajena");
  EXPECT_NE(read_file(path).value_or("").find("tras la rotacion ajena"), std::string::npos);
  EXPECT_EQ(read_file(older).value_or("").find("tras la rotacion ajena"), std::string::npos);
  set_log_rotate_bytes(0);
  setup_logging();
}
#endif

#ifndef _WIN32
#include <sys/wait.h>

#include <set>

// Starts `writers` processes that each log `lines` numbered lines into the
// log of `data`, rotating it past `rotate` bytes; gives their pids.
static std::vector<pid_t> start_log_writers(const std::filesystem::path& data, int writers, int lines, long long rotate) {
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      set_log_rotate_bytes(rotate);
      if (setup_logging(data).empty()) _exit(3);
      // stderr is not what is counted; keep it quiet
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      for (int i = 0; i < lines; ++i) log_info(lc_runlock(), "escritor %d linea %d de la ronda", w, i);
      _exit(0);
    }
    children.push_back(pid);
  }
  return children;
}

// Several processes (the window, the agent, console commands) write the same
// log at once while it passes its size: the rotation is taken under a lock
// they all share, so every line lands in the current file or the one kept
// before it, and none in a file already retired. Without the lock two
// processes finding the file big renamed one after the other, the second
// throwing the first's lines away. The rounds write just over one rotation's
// worth, so the two files together must hold every line.
TEST(Log, ProcessesWritingAtOnceLoseNoLineAcrossARotation) {
  constexpr int WRITERS = 4, LINES = 150, ROUNDS = 12;
  constexpr long long ROTATE = 24000;  // 600 lines of ~70 bytes: one rotation per round, half-way
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir dir;
    auto data = dir / "data";
    ASSERT_FALSE(setup_logging(data).empty());
    setup_logging();  // the parent writes nothing itself
    std::vector<pid_t> children = start_log_writers(data, WRITERS, LINES, ROTATE);
    ASSERT_EQ(children.size(), static_cast<size_t>(WRITERS));
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string both = read_file(data / (std::string(LOG_FILE_NAME) + ".1")).value_or("") +
                       read_file(data / LOG_FILE_NAME).value_or("");
    std::set<std::string> seen;
    for (size_t at = 0, end; (end = both.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = both.substr(at, end - at);
      size_t from = line.find("escritor ");
      if (from != std::string::npos) EXPECT_TRUE(seen.insert(line.substr(from)).second) << "twice: " << line;
    }
    ASSERT_TRUE(std::filesystem::exists(data / (std::string(LOG_FILE_NAME) + ".1"))) << "no rotation happened";
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * LINES)) << "round " << round << ": lines lost";
    if (seen.size() != static_cast<size_t>(WRITERS * LINES)) break;
  }
  setup_logging();
}

// The same race seen while it happens: with a small size the writers rotate
// many times, and the file kept as ".1" must always be one that passed the
// size. A second process renaming the fresh file over it (throwing away the
// full one just kept) shows as a small ".1", watched for by this process.
TEST(Log, KeptFileIsAlwaysAFullOneWhileProcessesRotate) {
  constexpr int WRITERS = 6, LINES = 400;
  constexpr long long ROTATE = 3000;  // ~40 lines: dozens of rotations
  TempDir dir;
  auto data = dir / "data";
  ASSERT_FALSE(setup_logging(data).empty());
  setup_logging();
  auto kept = data / (std::string(LOG_FILE_NAME) + ".1");
  std::vector<pid_t> children = start_log_writers(data, WRITERS, LINES, ROTATE);
  ASSERT_EQ(children.size(), static_cast<size_t>(WRITERS));
  long long smallest = -1;
  size_t running = children.size();
  while (running > 0) {
    struct stat st{};
    if (::stat(kept.c_str(), &st) == 0 && (smallest < 0 || st.st_size < smallest)) smallest = st.st_size;
    running = 0;
    for (pid_t pid : children)
      if (::kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0) ++running;
  }
  ASSERT_GE(smallest, 0) << "no rotation happened";
  EXPECT_GE(smallest, ROTATE) << "a fresh file was kept as .1: the full one before it was lost";
}
#endif
