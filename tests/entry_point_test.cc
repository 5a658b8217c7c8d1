// The real executable: the agent role (log set-up, credentials check, exit
// codes, no desktop library) and the window role loading its module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process_runner.h"
#include "startup.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra {
namespace {

using testing::TempDir;

// A copy of the executable in a folder of its own, with the config.ini it reads.
class EntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "veltra-server";
    veltra::testing::copy_program(veltra::testing::built("veltra-server"), exe_);
  }
  void config(const std::filesystem::path& data_dir) const {
    dir_.write("config.ini", "[agent]\ndata_dir = " + data_dir.string() + "\n");
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), exe_.string());
    RunOptions options;
    options.timeout = 60;
    return process_runner().run(args, options);
  }

  TempDir dir_;
  std::filesystem::path exe_;
};

const std::regex LINE(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) main: .+$)");

TEST_F(EntryPointTest, AgentWithoutCredentialsEndsWithTwoAndLogsToFile) {
  std::filesystem::path data = dir_ / "data" / "nested";
  config(data);
  RunResult r = run({"--agent", "--no-admin"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("INFO main: Agente de Veltra Server en Linux (sin interfaz)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ERROR main: No hay credenciales guardadas: abre la app e inicia sesion una vez."),
            std::string::npos)
      << r.err;
  std::string log = read_file(data / "veltra-server.log").value_or("");
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, LINE)) << line;
  EXPECT_EQ(count, 2) << log;

  // a second run appends
  run({"--agent", "--no-admin"});
  EXPECT_EQ(read_file(data / "veltra-server.log").value_or("").size(), 2 * log.size());
}

TEST_F(EntryPointTest, UnwritableDataDirectoryLogsToStandardErrorOnly) {
  std::filesystem::path blocker = dir_.write("blocker", "x");
  config(blocker / "data");
  RunResult r = run({"--no-admin", "--agent"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("No hay credenciales guardadas"), std::string::npos) << r.err;
}

TEST_F(EntryPointTest, BrokenCredentialsFileIsAnErrorExit) {
  std::filesystem::path data = dir_ / "data";
  config(data);
  dir_.write("data/agent.yaml", "device_token: [unclosed\n");
  RunResult r = run({"--agent", "--no-admin"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.exit_code, 2);
  EXPECT_NE(r.err.find("no se pudieron leer las credenciales"), std::string::npos) << r.err;
}

TEST_F(EntryPointTest, WindowRoleWithoutItsModuleSaysSo) {
  config(dir_ / "data");
  RunOptions options;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};  // a display, so that the module is looked for
  options.timeout = 60;
  RunResult r = process_runner().run({exe_.string(), "--no-admin"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(DESKTOP_MODULE), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--agent"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "veltra-server.log"));
}

// A server without a display: the help and the version answer, and the
// window role says in one line what to run instead of Qt's abort.
TEST_F(EntryPointTest, WithoutDisplayHelpVersionAndWindowRole) {
  config(dir_ / "data");
  RunOptions options;
  options.clear_env = true;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path().string()}};
  options.timeout = 60;
  auto run_bare = [&](std::vector<std::string> args) {
    args.insert(args.begin(), exe_.string());
    return process_runner().run(args, options);
  };
  RunResult help = run_bare({"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("uso: veltra-server", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult version = run_bare({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string(VELTRA_VERSION) + "\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--no-admin"}}) {
    RunResult window = run_bare(args);
    EXPECT_EQ(window.exit_code, 2) << window.err;
    EXPECT_EQ(window.out, "");
    EXPECT_EQ(std::count(window.err.begin(), window.err.end(), '\n'), 1) << window.err;
    EXPECT_NE(window.err.find("veltra-server --agent"), std::string::npos) << window.err;
    EXPECT_EQ(window.err.find("platform plugin"), std::string::npos) << window.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

// What the dynamic loader maps for the executable before main() runs: the
// agent role gets exactly this, the desktop libraries come only with the module.
TEST_F(EntryPointTest, AgentRoleMapsNoDesktopLibrary) {
  RunOptions options;
  options.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  options.timeout = 60;
  RunResult r = process_runner().run({exe_.string()}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libQt6Core"), std::string::npos) << r.out;
  for (const char* lib : {"libQt6Gui", "libQt6Widgets", "libQt6Svg", "libQt6DBus", "qt6keychain"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " in\n" << r.out;
}

// Only builds that make the desktop module have the window role to run.
#ifdef VELTRA_TEST_DESKTOP_MODULE
TEST_F(EntryPointTest, WindowRoleRunsTheDesktopFromItsModule) {
  veltra::testing::copy_program(veltra::testing::built("veltra-desktop"), dir_ / DESKTOP_MODULE);
  std::filesystem::path data = dir_ / "data";
  config(data);
  RunOptions options;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                 {"XDG_RUNTIME_DIR", dir_.path().string()},
                 {"LANG", "C"},
                 {"LC_ALL", "C"}};
  std::unique_ptr<ChildProcess> app = process_runner().spawn({exe_.string(), "--no-admin"}, options);
  auto log = [&] { return read_file(data / "veltra-server.log").value_or(""); };
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = log().find("INFO main: Veltra Server en Linux, admin=") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool still_running = !app->wait_for(0.2).has_value();  // the sign-in window waits for the user
  app->terminate();
  app->wait_for(30);
  ASSERT_TRUE(started) << log();
  EXPECT_TRUE(still_running);
  EXPECT_NE(log().find(", idioma=en"), std::string::npos) << log();
}
#endif

}  // namespace
}  // namespace veltra
