#include "base/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "fake_process_runner.h"
#include "temp_dir.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

using namespace veltra;

TEST(SystemProcessRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  SystemProcessRunner r;
  // Each of these would change the command if a shell saw it.
  Argv args = {"printf", "%s|", "a b", "$HOME", "x; rm -rf /", "`id`", "'q'", "*", ""};
  auto res = r.run(args);
  ASSERT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.out, "a b|$HOME|x; rm -rf /|`id`|'q'|*||");
}

TEST(SystemProcessRunner, FeedsInputAndEnvironmentAndReportsExitCodes) {
  SystemProcessRunner r;
  RunOptions o;
  o.input = std::string("line one\nline two\n");
  EXPECT_EQ(r.run({"cat"}, o).out, "line one\nline two\n");

  RunOptions e;
  e.env["VELTRA_TEST_VAR"] = "valor con espacios";
  EXPECT_EQ(r.run({"printenv", "VELTRA_TEST_VAR"}, e).out, "valor con espacios\n");

  RunOptions clean;
  clean.clear_env = true;
  clean.env["ONLY"] = "1";
  clean.env["PATH"] = "/usr/bin:/bin";
  EXPECT_EQ(r.run({"env"}, clean).out, "ONLY=1\nPATH=/usr/bin:/bin\n");

  auto res = r.run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(res.exit_code, 3);
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(res.out, "out\n");
  EXPECT_EQ(res.err, "err\n");
}

TEST(SystemProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SystemProcessRunner r;
  RunOptions o;
  o.input = std::string(300000, 'x');
  // Echo a large input back on stdout and a large text on stderr at once.
  auto res = r.run({"sh", "-c", "tee /dev/stderr"}, o);
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_EQ(res.out.size(), 300000u);
  EXPECT_EQ(res.err.size(), 300000u);
}

TEST(SystemProcessRunner, TimeOutKillsTheChild) {
  SystemProcessRunner r;
  RunOptions o;
  o.timeout = 0.3;
  auto start = std::chrono::steady_clock::now();
  auto res = r.run({"sleep", "30"}, o);
  EXPECT_TRUE(res.timed_out);
  EXPECT_EQ(res.exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A child that closes its output but keeps running is bounded by the time-out too.
  auto res2 = r.run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, o);
  EXPECT_TRUE(res2.timed_out);
}

// The exit status arrives the same whether the run has a time-out (the
// child's end is waited for with a deadline) or none (a plain blocking wait).
TEST(SystemProcessRunner, ExitStatusWithAndWithoutATimeOut) {
  struct Case {
    Argv argv;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo done"}, 0, "done\n"},
      {{"sh", "-c", "echo partial; exit 7"}, 7, "partial\n"},
#ifndef _WIN32
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
      // The output closes well before the program ends.
      {{"sh", "-c", "echo early; exec >&- 2>&-; sleep 0.3; exit 5"}, 5, "early\n"},
#endif
  };
  SystemProcessRunner r;
  for (double timeout : {0.0, 30.0}) {
    for (const auto& c : cases) {
      RunOptions o;
      o.timeout = timeout;
      auto res = r.run(c.argv, o);
      EXPECT_EQ(res.exit_code, c.exit_code) << describe_argv(c.argv) << ", time-out " << timeout;
      EXPECT_EQ(res.out, c.out) << describe_argv(c.argv);
      EXPECT_FALSE(res.timed_out);
    }
  }
}

#ifndef _WIN32
// Signals that reach the waiting thread (the services' SIGTERM handler, Qt's
// own) interrupt the wait, which goes on to the child's real end.
TEST(SystemProcessRunner, SignalsDuringTheWaitDoNotEndIt) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGUSR1, &quiet, &old);
  pthread_t waiter = pthread_self();
  std::atomic<bool> done{false};
  std::thread pest([&] {
    while (!done) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  SystemProcessRunner r;
  RunOptions o;
  o.timeout = 30;
  auto res = r.run({"sh", "-c", "exec >&- 2>&-; sleep 0.4; exit 6"}, o);
  auto child = r.spawn({"sh", "-c", "sleep 0.4; exit 9"});
  auto code = child->wait_for(30);
  done = true;
  pest.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(res.exit_code, 6);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(code, 9);
}

// Runs made from a Qt event loop while Qt has children of its own: neither
// side takes the other's exit status.
TEST(SystemProcessRunner, WorksInsideAQtEventLoopBesideQProcess) {
  int argc = 0;
  std::unique_ptr<QCoreApplication> owned;
  if (!QCoreApplication::instance()) owned = std::make_unique<QCoreApplication>(argc, nullptr);
  QProcess qt_child;
  int qt_exit = -1;
  QObject::connect(&qt_child, &QProcess::finished, [&](int code) { qt_exit = code; });
  std::vector<int> ours;
  QTimer::singleShot(0, [&] {
    qt_child.start("sh", {"-c", "sleep 0.2; exit 4"});
    SystemProcessRunner r;
    RunOptions o;
    o.timeout = 30;
    ours.push_back(r.run({"sh", "-c", "exit 3"}, o).exit_code);
    ours.push_back(r.run({"sh", "-c", "sleep 0.4; exit 2"}, o).exit_code);  // outlives Qt's child
    ours.push_back(r.run({"sh", "-c", "exit 1"}).exit_code);
  });
  QTimer give_up;  // on the stack: gone with the test, whatever loop runs next
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  give_up.start(30000);
  QObject::connect(&qt_child, &QProcess::finished, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_EQ(ours, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(qt_exit, 4);
}
#endif

#ifndef _WIN32
// A program the user watches writes straight to our own standard output.
TEST(SystemProcessRunner, TerminalChildSharesOurStandardOutput) {
  veltra::testing::TempDir dir;
  auto path = dir.path() / "out";
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  RunOptions o;
  o.terminal = true;
  RunResult r = SystemProcessRunner().run({"sh", "-c", "echo visible; exit 4"}, o);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path), "visible\n");
}
#endif

TEST(SystemProcessRunner, ProgramThatCannotStartIsAnError) {
  SystemProcessRunner r;
  EXPECT_THROW(r.run({"veltra-no-such-program"}), ProcessError);
  EXPECT_THROW(r.run({"/nonexistent/bin/tool"}), ProcessError);
  EXPECT_THROW(r.spawn({"veltra-no-such-program"}), ProcessError);
  RunOptions bad_cwd;
  bad_cwd.cwd = "/nonexistent-dir";
  EXPECT_THROW(r.run({"true"}, bad_cwd), ProcessError);
}

TEST(SystemProcessRunner, SpawnedChildCanBeWaitedForAndTerminated) {
  SystemProcessRunner r;
  auto quick = r.spawn({"sh", "-c", "exit 4"});
  EXPECT_EQ(quick->wait_for(10), 4);
  auto slow = r.spawn({"sleep", "30"});
  EXPECT_FALSE(slow->wait_for(0.1).has_value());
  slow->terminate();
  EXPECT_EQ(slow->wait_for(10), 128 + 15);
}

TEST(FakeProcessRunner, LatestMatchingRuleAnswersAndOnceRulesAreUsedUp) {
  veltra::testing::FakeProcessRunner fake;
  fake.on({"wg"}, veltra::testing::ok("general"));
  fake.on({"wg", "show"}, veltra::testing::fail(1, "no such device"), /*once=*/true);
  ScopedProcessRunner scope(fake);

  EXPECT_EQ(process_runner().run({"wg", "show", "wg0"}).err, "no such device");
  EXPECT_EQ(process_runner().run({"wg", "show", "wg0"}).out, "general");
  EXPECT_EQ(process_runner().run({"ip", "link"}).exit_code, 0);
  EXPECT_EQ(fake.commands().size(), 3u);
  EXPECT_EQ(fake.commands_starting({"wg"}).size(), 2u);

  fake.strict();
  EXPECT_EQ(process_runner().run({"iptables", "-L"}).exit_code, 127);
  ASSERT_EQ(fake.unmatched().size(), 1u);
  fake.fail_to_start({"pkexec"});
  EXPECT_THROW(process_runner().run({"pkexec", "env"}), ProcessError);
}

TEST(ProcessRunnerSeam, ScopedRunnerRestoresThePreviousOne) {
  veltra::testing::FakeProcessRunner outer, inner;
  {
    ScopedProcessRunner a(outer);
    {
      ScopedProcessRunner b(inner);
      process_runner().run({"x"});
    }
    process_runner().run({"y"});
  }
  EXPECT_EQ(inner.commands(), std::vector<Argv>{{"x"}});
  EXPECT_EQ(outer.commands(), std::vector<Argv>{{"y"}});
  EXPECT_EQ(process_runner().run({"true"}).exit_code, 0);  // the real runner again
}
