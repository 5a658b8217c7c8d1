/*
 * Stands in for real processes: each run() or spawn() is recorded and then answered from scripted
 * rules, without starting anything. Tests add rules first, let the code under test make its calls,
 * and read the record afterwards. One mutex guards rules and records, so calls may come from
 * several threads.
 */
#include "fake_process_runner.h"

namespace veltra::testing {

namespace {
class FakeChild : public ChildProcess {
 public:
  explicit FakeChild(std::optional<int> exit_code) : exit_code_(exit_code) {}
  long pid() const override { return 424242; }
  // Returns at once whatever the timeout; an empty result means still running, and stays so until
  // terminate() sets a code.
  std::optional<int> wait_for(double) override { return exit_code_; }
  void terminate() override { exit_code_ = 143; }

 private:
  std::optional<int> exit_code_;
};
}  // namespace

bool FakeProcessRunner::starts_with(const Argv& argv, const Argv& prefix) {
  // Keeps the loop inside argv. An empty prefix passes and matches every command.
  if (prefix.size() > argv.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (argv[i] != prefix[i]) return false;
  return true;
}

FakeProcessRunner& FakeProcessRunner::on(Argv prefix, RunResult result, bool once) {
  return on(std::move(prefix), [result](const Argv&, const RunOptions&) { return result; }, once);
}

FakeProcessRunner& FakeProcessRunner::on(Argv prefix, Responder responder, bool once) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(prefix), std::move(responder), once});
  return *this;
}

FakeProcessRunner& FakeProcessRunner::fail_to_start(Argv prefix) {
  std::lock_guard lock(mutex_);
  Rule r{std::move(prefix), nullptr};
  r.unstartable = true;
  rules_.push_back(std::move(r));
  return *this;
}

FakeProcessRunner& FakeProcessRunner::spawn_exits(Argv prefix, int exit_code) {
  std::lock_guard lock(mutex_);
  spawn_exits_.emplace_back(std::move(prefix), exit_code);
  return *this;
}

FakeProcessRunner& FakeProcessRunner::strict(bool value) {
  std::lock_guard lock(mutex_);
  strict_ = value;
  return *this;
}

RunResult FakeProcessRunner::run(const Argv& argv, const RunOptions& options) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({argv, options, false});
    // Newest rule first, skipping spent ones: with a general rule and a later `once` rule for the
    // same prefix, the first call gets the later one and the second falls back to the general one.
    // The call is already recorded, so a command that cannot start is listed too.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->used || !starts_with(argv, it->prefix)) continue;
      if (it->unstartable) throw ProcessError(argv.empty() ? "" : argv[0] + ": program not found");
      if (it->once) it->used = true;
      responder = it->responder;
      break;
    }
    if (!responder) {
      if (strict_) {
        unmatched_.push_back(argv);
        return RunResult{127, {}, "unexpected command"};
      }
      return RunResult{};
    }
  }
  // Called after the lock is released, so a responder may use this runner itself without deadlock.
  return responder(argv, options);
}

std::unique_ptr<ChildProcess> FakeProcessRunner::spawn(const Argv& argv, const RunOptions& options) {
  std::lock_guard lock(mutex_);
  calls_.push_back({argv, options, true});
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it)
    if (it->unstartable && starts_with(argv, it->prefix))
      throw ProcessError(argv.empty() ? "" : argv[0] + ": program not found");
  // Searched oldest first, unlike the rules: of two matching prefixes, the one added first gives
  // the exit code. Answers set with on() play no part in spawning.
  for (const auto& [prefix, code] : spawn_exits_)
    if (starts_with(argv, prefix)) return std::make_unique<FakeChild>(code);
  return std::make_unique<FakeChild>(std::nullopt);
}

std::vector<RecordedCall> FakeProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Argv> FakeProcessRunner::commands() const {
  std::lock_guard lock(mutex_);
  std::vector<Argv> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

std::vector<Argv> FakeProcessRunner::commands_starting(const Argv& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<Argv> out;
  for (const auto& c : calls_)
    if (starts_with(c.argv, prefix)) out.push_back(c.argv);
  return out;
}

std::vector<Argv> FakeProcessRunner::unmatched() const {
  std::lock_guard lock(mutex_);
  return unmatched_;
}

// Forgets the records but keeps the script: rules, spent `once` marks and strict mode stay as they
// were.
void FakeProcessRunner::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  unmatched_.clear();
}

}  // namespace veltra::testing
