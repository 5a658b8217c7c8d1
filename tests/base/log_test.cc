#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/files.h"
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
#include <unistd.h>

// Console commands choose shorter lines; the message (with its own colons) is kept whole.
TEST(Log, ConsoleFormatsOnStandardError) {
  TempDir dir;
  auto path = dir / "err";
  std::fflush(stderr);
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  setup_stderr_logging(LogFormat::LevelMessage);
  log_info(lc_runlock(), "Sesion: %s", "ana");
  setup_stderr_logging(LogFormat::TimeLevelMessage);
  log_warning(lc_runlock(), "aviso: dos");
  setup_stderr_logging(LogFormat::Full);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text = read_file(path).value_or("");
  const std::regex expected(R"(INFO Sesion: ana\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING aviso: dos\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}
#endif
