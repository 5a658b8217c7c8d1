// The real executable in its agent role: log set-up, credentials check, exit codes.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/files.h"
#include "base/process_runner.h"
#include "temp_dir.h"

namespace veltra {
namespace {

using testing::TempDir;

// A copy of the executable in a folder of its own, with the config.ini it reads.
class EntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "veltra-server";
    std::filesystem::copy_file(VELTRA_SERVER_EXE, exe_);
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

TEST_F(EntryPointTest, WindowRoleIsNotBuiltYetAndSaysSo) {
  config(dir_ / "data");
  RunResult r = run({"--no-admin"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("--agent"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "veltra-server.log"));
}

}  // namespace
}  // namespace veltra
