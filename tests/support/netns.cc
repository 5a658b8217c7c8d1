#include "netns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/platform.h"

namespace veltra::testing {

namespace fs = std::filesystem;

namespace {

SystemProcessRunner& real_runner() {
  static SystemProcessRunner runner;
  return runner;
}

bool on_path(const std::string& program) {
  std::string path = env_var("PATH").value_or("/usr/sbin:/usr/bin:/sbin:/bin");
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

RunOptions with_timeout(double seconds) {
  RunOptions o;
  o.timeout = seconds;
  return o;
}

RunOptions with_input(const std::string& input) {
  RunOptions o = with_timeout(60);
  o.input = input;
  return o;
}

std::string to_base36(unsigned long v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return s;
}

// Names of the links in a namespace, loopback excluded.
std::vector<std::string> links_of(const std::string& ns) {
  std::vector<std::string> out;
  auto r = real_runner().run({"ip", "-n", ns, "-o", "link", "show"}, with_timeout(20));
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "3: name@peer: <FLAGS> ..."
    auto first = line.find(": ");
    if (first == std::string::npos) continue;
    auto rest = line.substr(first + 2);
    auto end = rest.find(':');
    std::string name = rest.substr(0, end);
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (!name.empty() && name != "lo") out.push_back(name);
  }
  return out;
}

void kill_and_reap(ChildProcess& child) {
  if (child.wait_for(0)) return;
  child.terminate();
  if (child.wait_for(10)) return;
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  child.wait_for(10);
}

}  // namespace

RunResult run_real(const Argv& argv, const RunOptions& options) { return real_runner().run(argv, options); }

std::string netns_unavailable_reason(bool need_wireguard) {
  if (geteuid() != 0) return "needs root (network namespaces and TUN devices)";
  int fd = ::open("/dev/net/tun", O_RDWR);
  if (fd < 0) return "/dev/net/tun cannot be opened: TUN devices are not available here";
  ::close(fd);
  std::vector<std::string> programs = {"ip", "ping"};
  if (need_wireguard) programs.insert(programs.end(), {"wg", "wg-quick", "wireguard-go"});
  for (const auto& p : programs)
    if (!on_path(p)) return "'" + p + "' is not installed (scripts/install-deps.sh installs it)";
  // Namespaces may still be refused (a container without the capability): try once per process.
  static std::once_flag once;
  static std::string probe_error;
  std::call_once(once, [] {
    std::string name = unique_name("probe");
    auto r = real_runner().run({"ip", "netns", "add", name}, with_timeout(20));
    if (!r.ok()) probe_error = "cannot create network namespaces: " + trim(r.err);
    else real_runner().run({"ip", "netns", "del", name}, with_timeout(20));
  });
  return probe_error;
}

void require_root_and_tun(bool need_wireguard) {
  std::string reason = netns_unavailable_reason(need_wireguard);
  if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
}

std::string unique_name(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::string name = tag.substr(0, 5) + to_base36(static_cast<unsigned long>(getpid())) + "x" +
                     to_base36(counter.fetch_add(1));
  if (name.size() > 15) name.resize(15);
  return name;
}

bool wait_until(const std::function<bool()>& condition, double deadline_s, double interval_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_s);
  for (;;) {
    try {
      if (condition()) return true;
    } catch (...) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
  }
}

WgKeyPair make_wg_keys() {
  WgKeyPair k;
  k.private_key = trim(real_runner().run({"wg", "genkey"}).out);
  k.public_key = trim(real_runner().run({"wg", "pubkey"}, with_input(k.private_key + "\n")).out);
  return k;
}

bool wireguard_socket_exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::path("/var/run/wireguard") / (name + ".sock"), ec);
}

// ---- Netns ----

Netns::Netns(const std::string& tag) : name_(unique_name(tag)) {
  auto r = real_runner().run({"ip", "netns", "add", name_}, with_timeout(20));
  if (!r.ok()) {
    // A namespace left by a killed run whose pid came round again.
    real_runner().run({"ip", "netns", "del", name_}, with_timeout(20));
    r = real_runner().run({"ip", "netns", "add", name_}, with_timeout(20));
  }
  if (!r.ok()) {
    ADD_FAILURE() << "ip netns add " << name_ << ": " << r.err;
    return;
  }
  exec_ok({"ip", "link", "set", "lo", "up"});
}

Netns::~Netns() {
  for (auto& child : children_) kill_and_reap(*child);
  children_.clear();
  // Links first: a namespace is not freed while a wireguard-go holds a device in it.
  std::vector<std::string> links = links_of(name_);
  for (const auto& link : links)
    real_runner().run({"ip", "-n", name_, "link", "del", link}, with_timeout(20));
  wait_until([&] {
    for (const auto& link : links)
      if (wireguard_socket_exists(link)) return false;
    return true;
  }, 30, 0.1);
  // Whatever still runs inside (a wireguard-go started by wg-quick, which has no
  // device left) was started by this test: stop it by pid.
  auto pids = real_runner().run({"ip", "netns", "pids", name_}, with_timeout(20));
  std::istringstream in(pids.out);
  std::vector<pid_t> left;
  for (long pid; in >> pid;) left.push_back(static_cast<pid_t>(pid));
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  if (!left.empty() && !wait_until([&] {
        return trim(real_runner().run({"ip", "netns", "pids", name_}, with_timeout(20)).out).empty();
      }, 10, 0.1)) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }
  real_runner().run({"ip", "netns", "del", name_}, with_timeout(20));
}

Argv Netns::wrap(const Argv& argv) const {
  Argv out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult Netns::exec(const Argv& argv, const RunOptions& options) const {
  RunOptions o = options;
  if (o.timeout <= 0) o.timeout = 60;
  return real_runner().run(wrap(argv), o);
}

bool Netns::exec_ok(const Argv& argv, const RunOptions& options) const {
  RunResult r = exec(argv, options);
  if (r.ok()) return true;
  ADD_FAILURE() << "in namespace " << name_ << ": " << describe_argv(argv) << " exited " << r.exit_code << ": "
                << r.err << r.out;
  return false;
}

ChildProcess* Netns::spawn(const Argv& argv, const RunOptions& options) {
  children_.push_back(real_runner().spawn(wrap(argv), options));
  return children_.back().get();
}

bool Netns::ping(const std::string& address) const {
  return exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address}, with_timeout(10)).ok();
}

void Netns::run_inside_thread(const std::function<void()>& fn) const {
  std::exception_ptr error;
  std::thread([&] {
    try {
      // A network namespace is a property of the thread: only this one moves.
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot enter network namespace " + name_);
      }
      ::close(fd);
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  if (error) std::rethrow_exception(error);
}

std::pair<std::string, std::string> connect(Netns& a, const std::string& a_address, Netns& b,
                                            const std::string& b_address) {
  std::string a_if = unique_name("va"), b_if = unique_name("vb");
  auto r = run_real({"ip", "link", "add", a_if, "netns", a.name(), "type", "veth", "peer", "name", b_if, "netns",
                     b.name()},
                    with_timeout(20));
  if (!r.ok()) {
    ADD_FAILURE() << "veth " << a_if << "/" << b_if << ": " << r.err;
    return {a_if, b_if};
  }
  a.exec_ok({"ip", "addr", "add", a_address, "dev", a_if});
  b.exec_ok({"ip", "addr", "add", b_address, "dev", b_if});
  a.exec_ok({"ip", "link", "set", a_if, "up"});
  b.exec_ok({"ip", "link", "set", b_if, "up"});
  return {a_if, b_if};
}

// ---- WireGuardGo ----

WireGuardGo::WireGuardGo(Netns& ns, const std::vector<std::string>& addresses, const std::string& setconf_text,
                         const std::string& tag)
    : ns_(ns), name_(unique_name(tag)) {
  child_ = ns_.spawn({"wireguard-go", "-f", name_});
  if (!wait_until([&] { return wireguard_socket_exists(name_) || child_->wait_for(0).has_value(); }, 30)) {
    ADD_FAILURE() << "wireguard-go " << name_ << " did not create its socket";
    return;
  }
  if (auto code = child_->wait_for(0)) {
    ADD_FAILURE() << "wireguard-go " << name_ << " exited with " << *code;
    return;
  }
  if (!ns_.exec_ok({"wg", "setconf", name_, "/dev/stdin"}, with_input(setconf_text))) return;
  for (const auto& address : addresses)
    if (!ns_.exec_ok({"ip", "addr", "add", address, "dev", name_})) return;
  ok_ = ns_.exec_ok({"ip", "link", "set", name_, "up"});
}

WireGuardGo::~WireGuardGo() {
  ns_.exec({"ip", "link", "del", name_}, with_timeout(20));
  if (child_ && !child_->wait_for(30)) kill_and_reap(*child_);
  wait_until([&] { return !wireguard_socket_exists(name_); }, 10, 0.1);
}

RunResult WireGuardGo::wg(const Argv& args) const {
  Argv argv = {"wg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns_.exec(argv);
}

// ---- NetnsRunner ----

RunOptions NetnsRunner::adjust(const RunOptions& options) const {
  RunOptions o = options;
  o.env.emplace("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go");
  return o;
}

RunResult NetnsRunner::run(const Argv& argv, const RunOptions& options) {
  return real_runner().run(ns_.wrap(argv), adjust(options));
}

std::unique_ptr<ChildProcess> NetnsRunner::spawn(const Argv& argv, const RunOptions& options) {
  return real_runner().spawn(ns_.wrap(argv), adjust(options));
}

}  // namespace veltra::testing
