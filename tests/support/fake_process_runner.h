#pragma once
// A ProcessRunner for tests: records every command line and answers from a
// script. Rules match a command by its leading arguments; the most recently
// added matching rule answers (so a test can override a general rule), and a
// rule added with `once` answers a single time. Unmatched commands succeed
// with empty output unless `strict()` is set, in which case they fail the
// test's expectations by returning exit code 127 and are listed in unmatched().

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process_runner.h"

namespace veltra::testing {

struct RecordedCall {
  Argv argv;
  RunOptions options;
  bool spawned = false;
};

class FakeProcessRunner : public ProcessRunner {
 public:
  using Responder = std::function<RunResult(const Argv&, const RunOptions&)>;

  // Answers commands starting with `prefix`.
  FakeProcessRunner& on(Argv prefix, RunResult result, bool once = false);
  FakeProcessRunner& on(Argv prefix, Responder responder, bool once = false);
  // Commands starting with `prefix` cannot be started (ProcessError).
  FakeProcessRunner& fail_to_start(Argv prefix);
  // Spawned children matching `prefix` end with `exit_code` at once (otherwise they keep running).
  FakeProcessRunner& spawn_exits(Argv prefix, int exit_code);
  FakeProcessRunner& strict(bool value = true);

  RunResult run(const Argv& argv, const RunOptions& options = {}) override;
  std::unique_ptr<ChildProcess> spawn(const Argv& argv, const RunOptions& options = {}) override;

  std::vector<RecordedCall> calls() const;
  std::vector<Argv> commands() const;
  // Calls whose leading arguments are `prefix`.
  std::vector<Argv> commands_starting(const Argv& prefix) const;
  std::vector<Argv> unmatched() const;
  void clear();

 private:
  struct Rule {
    Argv prefix;
    Responder responder;
    bool once = false;
    bool used = false;
    bool unstartable = false;
  };
  static bool starts_with(const Argv& argv, const Argv& prefix);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<std::pair<Argv, int>> spawn_exits_;
  std::vector<RecordedCall> calls_;
  std::vector<Argv> unmatched_;
  bool strict_ = false;
};

inline RunResult ok(std::string out = {}) { return RunResult{0, std::move(out), {}}; }
inline RunResult fail(int code, std::string err = {}, std::string out = {}) {
  return RunResult{code, std::move(out), std::move(err)};
}

}  // namespace veltra::testing
