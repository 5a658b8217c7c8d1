// Start at boot on each system, through the fake process runner.
#include <gtest/gtest.h>

#include "autostart.h"
#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "temp_dir.h"

namespace veltra::autostart {
namespace {

using testing::FakeProcessRunner;
using testing::TempDir;
using testing::fail;
using testing::ok;

// The blank in the path is the point: a unit file and a scheduled task hold the command as one
// line and need quotes, while a property list keeps each argument in its own element.
const Argv SPACED = {"/opt/Veltra Server/veltra-server", "--agent"};

class AutostartTest : public ::testing::Test {
 protected:
  // Sends the unit and the property list to the temporary directory, so enable and disable never
  // touch the service folders of the machine running the tests.
  void SetUp() override { _set_files_for_testing(dir_ / "veltra-agent.service", dir_ / "net.veltra.agent.plist"); }
  void TearDown() override { _set_files_for_testing({}, {}); }
  // The placeholder tells a file that is not there from an empty one; tests compare with it to
  // prove that the file was removed or never written.
  std::string unit() const { return read_file(dir_ / "veltra-agent.service").value_or("<none>"); }
  std::string plist() const { return read_file(dir_ / "net.veltra.agent.plist").value_or("<none>"); }

  TempDir dir_;
  FakeProcessRunner runner_;
  // Holds a reference to runner_, so it must be declared after it: members are destroyed in
  // reverse order, and the replacement ends before the fake goes away.
  ScopedProcessRunner scoped_{runner_};
};

TEST_F(AutostartTest, QuotesOnlyElementsWithBlanks) {
  EXPECT_EQ(_quote(SPACED), "\"/opt/Veltra Server/veltra-server\" --agent");
  EXPECT_EQ(_quote({"/usr/bin/veltra-server", "--agent"}), "/usr/bin/veltra-server --agent");
  Argv own = agent_command();
  // Must stop the test here if it fails, since the next lines index both elements.
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0], executable_path().string());
  EXPECT_EQ(own[1], "--agent");
}

TEST_F(AutostartTest, UnitAndPropertyListContent) {
  // The whole text is compared, so a change in any key, its order or a line break shows up.
  // ExecStart carries the quoted form because systemd splits the line at blanks.
  EXPECT_EQ(unit_text(SPACED),
            "[Unit]\n"
            "Description=Agente de Veltra Server\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/Veltra Server/veltra-server\" --agent\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // No quotes around the path here: launchd receives each string element as one argument, blanks
  // included.
  EXPECT_EQ(plist_text(SPACED),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>Label</key>\n"
            "\t<string>net.veltra.agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/opt/Veltra Server/veltra-server</string>\n"
            "\t\t<string>--agent</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST_F(AutostartTest, Linux) {
  ScopedOs os(Os::Linux);
  runner_.strict();
  // Answers are matched by the beginning of the command, so this one covers every systemctl call
  // until a longer prefix is registered below.
  runner_.on({"systemctl"}, ok());
  EXPECT_EQ(status(), DISABLED);  // no unit file: systemctl not even asked
  EXPECT_TRUE(runner_.commands().empty());

  Result r = enable(SPACED);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, ENABLED);
  EXPECT_EQ(r.params, Json::object());
  EXPECT_EQ(unit(), unit_text(SPACED));
  EXPECT_EQ(std::filesystem::status(dir_ / "veltra-agent.service").permissions() & std::filesystem::perms::all,
            MODE_0644);
  // The reload comes first because systemd has to read the new unit file before it can enable it
  // by name.
  EXPECT_EQ(runner_.commands(), (std::vector<Argv>{{"systemctl", "daemon-reload"},
                                                    {"systemctl", "enable", "--now", "veltra-agent.service"}}));

  runner_.clear();
  runner_.on({"systemctl", "is-enabled"}, fail(1, "disabled"));
  EXPECT_EQ(status(), DISABLED);  // file present, unit disabled
  // Registering the same prefix again replaces the earlier answer.
  runner_.on({"systemctl", "is-enabled"}, ok("enabled"));
  EXPECT_EQ(status(), ENABLED);
  EXPECT_EQ(runner_.commands().back(), (Argv{"systemctl", "is-enabled", "veltra-agent.service"}));

  // Forgets the recorded commands, so that the comparison below covers disable() alone.
  runner_.clear();
  r = disable();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, DISABLED);
  EXPECT_EQ(unit(), "<none>");
  // The reverse of enabling: the unit is stopped and disabled while systemd still knows it, and
  // the reload then makes it forget the removed file.
  EXPECT_EQ(runner_.commands(), (std::vector<Argv>{{"systemctl", "disable", "--now", "veltra-agent.service"},
                                                    {"systemctl", "daemon-reload"}}));
  // from inside the agent's own unit: the stop is queued, not waited for
  runner_.clear();
  EXPECT_TRUE(disable(false).ok);
  EXPECT_EQ(runner_.commands().front(), (Argv{"systemctl", "disable", "--now", "--no-block", "veltra-agent.service"}));
  // already gone, and systemctl complaining: still fine
  runner_.on({"systemctl", "disable"}, fail(1, "Failed to disable unit"));
  EXPECT_TRUE(disable().ok);
}

TEST_F(AutostartTest, LinuxFailures) {
  ScopedOs os(Os::Linux);
  std::string long_error(250, 'e');
  // The text is trimmed first and cut to 200 characters afterwards. Cutting first would keep the
  // two leading blanks and leave only 198 letters.
  runner_.on({"systemctl", "enable"}, fail(1, "  " + long_error + "\n"));
  Result r = enable(SPACED);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, FAILED);
  EXPECT_EQ(r.params, (Json{{"error", std::string(200, 'e')}}));

  // With nothing on stderr the error falls back to what the command wrote to stdout, trimmed the
  // same way.
  runner_.on({"systemctl", "enable"}, fail(1, "", " only stdout \n"));
  EXPECT_EQ(enable(SPACED).params["error"], "only stdout");

  runner_.fail_to_start({"systemctl"});
  r = enable(SPACED);
  EXPECT_EQ(r.code, FAILED);
  // Only checks that there is some text, since no command ran to supply the wording.
  EXPECT_FALSE(r.params["error"].get<std::string>().empty());
  EXPECT_EQ(status(), DISABLED);  // a query that cannot run reads as disabled

  // unit file cannot be written: that is the error, nothing is run
  runner_.clear();
  // write returns the path of a regular file, so a unit below it cannot be created.
  _set_files_for_testing(dir_.write("file", "x") / "unit", dir_ / "p");
  r = enable(SPACED);
  EXPECT_EQ(r.code, FAILED);
  EXPECT_TRUE(runner_.commands().empty());
  // and it cannot be removed either
  std::filesystem::create_directories(dir_ / "busy" / "unit" / "child");
  // The unit path is now a directory with something inside, which cannot be removed like a file. A
  // unit left behind is a failure, whereas a complaint from systemctl alone is tolerated in the
  // test above.
  _set_files_for_testing(dir_ / "busy" / "unit", dir_ / "p");
  r = disable();
  EXPECT_EQ(r.code, FAILED);
}

TEST_F(AutostartTest, Mac) {
  ScopedOs os(Os::Mac, "Darwin");
  runner_.strict();
  runner_.on({"launchctl"}, ok());
  std::string path = (dir_ / "net.veltra.agent.plist").string();
  EXPECT_EQ(status(), DISABLED);
  Result r = enable(SPACED);
  EXPECT_TRUE(r.ok) << r.params.dump();
  EXPECT_EQ(plist(), plist_text(SPACED));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, MODE_0644);
  EXPECT_EQ(status(), ENABLED);
  // Only the load is recorded although status() ran before and after it: on macOS the state is
  // read from the presence of the property list, without asking launchctl.
  EXPECT_EQ(runner_.commands(), (std::vector<Argv>{{"launchctl", "load", "-w", path}}));

  runner_.clear();
  // Unloading something that is not loaded fails, yet the goal is reached once the file is gone,
  // so disable still reports success. A failing load, further down, is a real error.
  runner_.on({"launchctl", "unload"}, fail(5, "not loaded"));
  r = disable();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(plist(), "<none>");
  EXPECT_EQ(runner_.commands(), (std::vector<Argv>{{"launchctl", "unload", "-w", path}}));
  EXPECT_EQ(status(), DISABLED);

  runner_.on({"launchctl", "load"}, fail(1, "Load failed: 5: Input/output error"));
  r = enable(SPACED);
  EXPECT_EQ(r.code, FAILED);
  EXPECT_EQ(r.params["error"], "Load failed: 5: Input/output error");
}

TEST_F(AutostartTest, Windows) {
  ScopedOs os(Os::Windows, "Windows");
  runner_.strict();
  runner_.on({"schtasks"}, ok());
  // No file is involved on Windows: a query that succeeds means that the task exists, and so that
  // it is enabled.
  EXPECT_EQ(status(), ENABLED);
  runner_.on({"schtasks", "/query"}, fail(1, "ERROR: The system cannot find the file specified."));
  EXPECT_EQ(status(), DISABLED);
  EXPECT_EQ(runner_.commands().back(), (Argv{"schtasks", "/query", "/tn", "Veltra Server Agent"}));

  runner_.clear();
  EXPECT_TRUE(enable(SPACED).ok);
  // schtasks takes the whole command as the single argument after /tr, hence the quotes inside it.
  // /f overwrites an existing task, so enabling twice works.
  EXPECT_EQ(runner_.commands(),
            (std::vector<Argv>{{"schtasks", "/create", "/tn", "Veltra Server Agent", "/tr",
                                "\"/opt/Veltra Server/veltra-server\" --agent", "/sc", "onstart", "/ru", "SYSTEM",
                                "/rl", "HIGHEST", "/f"}}));
  EXPECT_EQ(unit(), "<none>");
  EXPECT_EQ(plist(), "<none>");

  // The three failures share exit code 1, so only the message tells a task that is already gone,
  // which counts as disabled, from a real refusal. The third case has that message in Spanish, as
  // a localised Windows gives it.
  struct Case {
    RunResult answer;
    bool ok;
  } cases[] = {
      {ok("SUCCESS"), true},
      {fail(1, "ERROR: The system cannot find the file specified."), true},
      {fail(1, "ERROR: El sistema no puede encontrar el archivo especificado. La tarea No Existe."), true},
      {fail(1, "ERROR: Access is denied."), false},
  };
  for (const auto& c : cases) {
    runner_.on({"schtasks", "/delete"}, c.answer);
    Result r = disable();
    EXPECT_EQ(r.ok, c.ok) << c.answer.err;
    EXPECT_EQ(r.code, c.ok ? DISABLED : FAILED);
    if (!c.ok) {
      EXPECT_EQ(r.params["error"], "ERROR: Access is denied.");
    }
    // Here /f skips the confirmation prompt, which nobody would be there to answer.
    EXPECT_EQ(runner_.commands().back(), (Argv{"schtasks", "/delete", "/tn", "Veltra Server Agent", "/f"}));
  }
}

TEST_F(AutostartTest, OtherSystems) {
  ScopedOs os(Os::Other, "FreeBSD");
  runner_.strict();
  EXPECT_FALSE(supported());
  EXPECT_EQ(status(), UNSUPPORTED);
  // Both calls run while the list is built, before the first pass of the loop.
  for (Result r : {enable(SPACED), disable()}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, UNSUPPORTED);
    EXPECT_EQ(r.params, Json::object());
  }
  EXPECT_TRUE(runner_.commands().empty());
}

}  // namespace
}  // namespace veltra::autostart
