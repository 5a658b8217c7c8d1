#include "base/process_runner.h"

#include "base/messages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <QProcess>
#include <QProcessEnvironment>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace veltra {

namespace {
std::atomic<ProcessRunner*> g_runner{nullptr};

std::string quote_for_display(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"'\\$") == std::string::npos) return a;
  std::string q = "'";
  for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

std::string describe_argv(const Argv& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += quote_for_display(a);
  }
  return s;
}

ProcessRunner& process_runner() {
  static SystemProcessRunner system_runner;
  ProcessRunner* r = g_runner.load();
  return r ? *r : system_runner;
}

void set_process_runner(ProcessRunner* runner) { g_runner.store(runner); }

ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& runner) : previous_(g_runner.load()) {
  g_runner.store(&runner);
}
ScopedProcessRunner::~ScopedProcessRunner() { g_runner.store(previous_); }

#ifndef _WIN32

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Env {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  std::string path_var;
};

Env build_env(const RunOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) vars[k] = v;
  Env env;
  for (const auto& [k, v] : vars) env.storage.push_back(k + "=" + v);
  for (auto& s : env.storage) env.ptrs.push_back(s.data());
  env.ptrs.push_back(nullptr);
  auto p = vars.find("PATH");
  env.path_var = p != vars.end() ? p->second : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return env;
}

// Resolves the program the way execvp would, so that "not found" is an error of
// the caller's thread with a clear text rather than an exit code of a child.
std::string resolve_program(const std::string& name, const std::string& path_var) {
  namespace fs = std::filesystem;
  if (name.empty()) throw ProcessError(say("no program given", "no se indico ningun programa"));
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) != 0) throw ProcessError(name + ": " + system_error_text(errno));
    return name;
  }
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec)) return candidate;
    start = end + 1;
  }
  throw ProcessError(name + ": " + say("program not found", "no esta instalado (no se encuentra en el PATH)"));
}

struct Pipe {
  int fd[2] = {-1, -1};
  void make() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw ProcessError(std::string("pipe: ") + system_error_text(errno));
  }
  void close_all() {
    for (int& f : fd)
      if (f >= 0) { close(f); f = -1; }
  }
};

// Starts the program; returns the pid. `in`, `out`, `err` are the child's ends
// (or -1 for /dev/null). posix_spawn rather than fork: the child shares the
// parent's memory until it execs, so that starting a program costs no copy of
// the page tables and no write faults in the parent afterwards, which matters
// for a service that starts small programs all day. An exec that fails is
// reported here, with its errno, not as an exit code of a child.
pid_t fork_exec(const Argv& argv, const RunOptions& o, int in, int out, int err) {
  Env env = build_env(o);
  std::string program = resolve_program(argv.at(0), env.path_var);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const int ends[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (ends[target] >= 0)
      posix_spawn_file_actions_adddup2(&actions, ends[target], target);  // also clears close-on-exec
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
  }
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());
  // A fresh signal state: the parent may block or ignore signals (Qt does).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int e = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) throw ProcessError(argv[0] + ": " + system_error_text(e));
  return pid;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

#ifdef __linux__
// A descriptor that becomes readable when the child ends (Linux 5.3 and
// later), or -1 where the kernel has none. The child is not reaped before
// we reap it, so its pid cannot have been reused when this is opened.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}
#else
int open_pidfd(pid_t) { return -1; }
#endif

// A child this process started. Waiting sleeps on the child itself (a pidfd)
// rather than polling its status: a program that ends is noticed at once,
// not at the next tick, and a long wait costs no wake-ups. Without a pidfd
// the status is polled at growing intervals up to 20 ms.
class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}
  ~PosixChild() override {
    // Reap if it has ended already; a child still running is left alone (daemons).
    if (!exit_code_) wait_for(0);
    if (pidfd_ >= 0) close(pidfd_);
  }
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;
  long pid() const override { return pid_; }
  std::optional<int> wait_for(double seconds) override {
    if (exit_code_) return exit_code_;
    const double deadline = now_s() + seconds;
    double nap = 0.001;
    for (;;) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_code_ = decode_status(st);
        return exit_code_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      const double left = deadline - now_s();
      if (left <= 0) return std::nullopt;
      if (pidfd_ >= 0) {
        // A signal (EINTR) or the end of the child both lead back to waitpid.
        pollfd p{pidfd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
      } else {
        const double step = std::min(nap, left);
        timespec ts{static_cast<time_t>(step), static_cast<long>((step - std::floor(step)) * 1e9)};
        nanosleep(&ts, nullptr);
        nap = std::min(nap * 2, 0.02);
      }
    }
  }
  void terminate() override {
    if (!exit_code_) kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_;
  int pidfd_;
  std::optional<int> exit_code_;
};

}  // namespace

RunResult SystemProcessRunner::run(const Argv& argv, const RunOptions& o) {
  if (o.terminal) {
    pid_t pid = fork_exec(argv, o, 0, 1, 2);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.exit_code = decode_status(st);
    return result;
  }
  Pipe in, out, err;
  in.make();
  if (o.capture) {
    out.make();
    err.make();
  }
  pid_t pid;
  try {
    pid = fork_exec(argv, o, in.fd[0], o.capture ? out.fd[1] : -1, o.capture ? err.fd[1] : -1);
  } catch (...) {
    in.close_all();
    out.close_all();
    err.close_all();
    throw;
  }
  close(in.fd[0]);
  in.fd[0] = -1;
  if (o.capture) {
    close(out.fd[1]);
    out.fd[1] = -1;
    close(err.fd[1]);
    err.fd[1] = -1;
  }

  const std::string input = o.input.value_or("");
  size_t written = 0;
  if (input.empty()) in.close_all();
  else fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  RunResult result;
  const double deadline = o.timeout > 0 ? now_s() + o.timeout : 0;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds;
    if (in.fd[1] >= 0) fds.push_back({in.fd[1], POLLOUT, 0});
    if (out.fd[0] >= 0) fds.push_back({out.fd[0], POLLIN, 0});
    if (err.fd[0] >= 0) fds.push_back({err.fd[0], POLLIN, 0});
    if (fds.empty()) break;
    int wait_ms = -1;
    if (deadline > 0) {
      double left = deadline - now_s();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.fd[1]) {
        ssize_t n = write(in.fd[1], input.data() + written, input.size() - written);
        if (n > 0) written += n;
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) in.close_all();
      } else {
        ssize_t n = read(p.fd, buf, sizeof buf);
        std::string& target = (p.fd == out.fd[0]) ? result.out : result.err;
        if (n > 0) {
          target.append(buf, n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          if (p.fd == out.fd[0]) out.close_all();
          else err.close_all();
        }
      }
    }
  }
  in.close_all();
  out.close_all();
  err.close_all();

  PosixChild child(pid);
  if (result.timed_out) {
    kill(pid, SIGKILL);
    child.wait_for(5);
    result.exit_code = -1;
    return result;
  }
  if (deadline > 0) {
    // Output closed but the child may linger: honour the deadline for the exit too.
    auto code = child.wait_for(std::max(0.0, deadline - now_s()));
    if (!code) {
      kill(pid, SIGKILL);
      child.wait_for(5);
      result.timed_out = true;
      result.exit_code = -1;
      return result;
    }
    result.exit_code = *code;
  } else {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = decode_status(st);
  }
  return result;
}

std::unique_ptr<ChildProcess> SystemProcessRunner::spawn(const Argv& argv, const RunOptions& o) {
  pid_t pid = fork_exec(argv, o, -1, -1, o.capture ? -1 : 2);
  return std::make_unique<PosixChild>(pid);
}

#else  // _WIN32

namespace {
void prepare(QProcess& p, const Argv& argv, const RunOptions& o) {
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  p.setProgram(QString::fromStdString(argv.at(0)));
  p.setArguments(args);
  QProcessEnvironment env = o.clear_env ? QProcessEnvironment() : QProcessEnvironment::systemEnvironment();
  for (const auto& [k, v] : o.env) env.insert(QString::fromStdString(k), QString::fromStdString(v));
  p.setProcessEnvironment(env);
  if (!o.cwd.empty()) p.setWorkingDirectory(QString::fromStdString(o.cwd));
  if (o.terminal) {
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.setInputChannelMode(QProcess::ForwardedInputChannel);
  }
  p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
    a->flags |= CREATE_NO_WINDOW;
  });
}

class WinChild : public ChildProcess {
 public:
  explicit WinChild(std::unique_ptr<QProcess> p) : p_(std::move(p)) {}
  long pid() const override { return static_cast<long>(p_->processId()); }
  std::optional<int> wait_for(double s) override {
    if (p_->state() == QProcess::NotRunning || p_->waitForFinished(static_cast<int>(s * 1000)))
      return p_->exitCode();
    return std::nullopt;
  }
  void terminate() override { p_->kill(); }

 private:
  std::unique_ptr<QProcess> p_;
};
}  // namespace

RunResult SystemProcessRunner::run(const Argv& argv, const RunOptions& o) {
  QProcess p;
  prepare(p, argv, o);
  p.start();
  if (!p.waitForStarted()) throw ProcessError(argv.at(0) + ": " + p.errorString().toStdString());
  if (o.input && !o.terminal) p.write(QByteArray::fromStdString(*o.input));
  if (!o.terminal) p.closeWriteChannel();
  RunResult r;
  if (!p.waitForFinished(o.timeout > 0 ? static_cast<int>(o.timeout * 1000) : -1)) {
    p.kill();
    p.waitForFinished(5000);
    r.timed_out = true;
    r.exit_code = -1;
  } else {
    r.exit_code = p.exitCode();
  }
  if (o.capture) {
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
  }
  return r;
}

std::unique_ptr<ChildProcess> SystemProcessRunner::spawn(const Argv& argv, const RunOptions& o) {
  auto p = std::make_unique<QProcess>();
  prepare(*p, argv, o);
  p->start();
  if (!p->waitForStarted()) throw ProcessError(argv.at(0) + ": " + p->errorString().toStdString());
  return std::make_unique<WinChild>(std::move(p));
}

#endif

}  // namespace veltra
