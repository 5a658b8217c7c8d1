#pragma once
// The one seam through which the system runs outside programs (wg, ip, iptables,
// systemctl, netsh, ...). Programs are always given as argument lists: no shell
// ever sees them, so values that reach a command line cannot change its meaning.
// Tests replace the runner with FakeProcessRunner (tests/support) and check the
// exact command lines.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltra {

using Argv = std::vector<std::string>;

struct RunOptions {
  // Text written to the child's standard input, which is then closed.
  std::optional<std::string> input;
  // Variables added to (or replacing those of) the inherited environment.
  std::map<std::string, std::string> env;
  // Replace the whole environment with `env` instead of extending the inherited one.
  bool clear_env = false;
  // Seconds before the child is killed; 0 waits forever.
  double timeout = 0;
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // Capture stdout/stderr as text (false: they are discarded).
  bool capture = true;
  // The child shares this process's standard input, output and error (a
  // program the user watches, such as `journalctl -f`); `input` and `capture`
  // are then not used.
  bool terminal = false;
};

struct RunResult {
  int exit_code = 0;  // 0 is the only success; a signal gives 128+N, a time-out -1
  std::string out;
  std::string err;
  bool timed_out = false;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// The program could not be started at all (not found, not executable, ...).
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A child started without waiting for it (the elevated relaunch's start check,
// long-running daemons such as wireguard-go).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual long pid() const = 0;
  // Waits up to `seconds` for the child to end; its exit code, or nothing if it still runs.
  virtual std::optional<int> wait_for(double seconds) = 0;
  // Sends SIGTERM (TerminateProcess on Windows).
  virtual void terminate() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
  // Throws ProcessError when the program cannot be started.
  virtual RunResult run(const Argv& argv, const RunOptions& options = {}) = 0;
  // Starts the program and returns at once; output is not captured.
  // Throws ProcessError when the program cannot be started.
  virtual std::unique_ptr<ChildProcess> spawn(const Argv& argv, const RunOptions& options = {}) = 0;
};

// Runs real processes (fork/exec on POSIX, CreateProcess without a console window on Windows).
class SystemProcessRunner : public ProcessRunner {
 public:
  RunResult run(const Argv& argv, const RunOptions& options = {}) override;
  std::unique_ptr<ChildProcess> spawn(const Argv& argv, const RunOptions& options = {}) override;
};

// The process-wide runner (a SystemProcessRunner unless replaced).
ProcessRunner& process_runner();
// Replaces the process-wide runner; nullptr restores the system one. Not owned.
void set_process_runner(ProcessRunner* runner);

// Installs a runner for the lifetime of the object (tests).
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner& runner);
  ~ScopedProcessRunner();
  ScopedProcessRunner(const ScopedProcessRunner&) = delete;
  ScopedProcessRunner& operator=(const ScopedProcessRunner&) = delete;

 private:
  ProcessRunner* previous_;
};

// Joins an argument list for log lines and error texts (never executed).
std::string describe_argv(const Argv& argv);

}  // namespace veltra
