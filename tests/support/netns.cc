/*
 * Builds and tears down network namespaces, veth links and WireGuard interfaces by running ip, wg
 * and wireguard-go as child processes. Netns owns the processes it spawns, WireGuardGo and
 * NetnsRunner work through a Netns they only refer to, and wait_until() turns asynchronous effects
 * such as a control socket appearing into bounded waits. Set-up errors are mostly reported as
 * non-fatal gtest failures, so callers go on unless they check. LoopbackBridge relays TCP between
 * two namespaces on its own thread, sharing its list of connections with the test under a mutex.
 */
#include "netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
  // Empty PATH entries are skipped rather than taken as the current directory.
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

// The do-while gives "0" for zero. 1000 is 27 * 36 + 28, which gives "rs".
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
    // From "3: va1x0@if2: <UP>" rest is "va1x0@if2: <UP>"; the cuts at ':' and then at '@' leave
    // "va1x0".
    auto rest = line.substr(first + 2);
    auto end = rest.find(':');
    std::string name = rest.substr(0, end);
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (!name.empty() && name != "lo") out.push_back(name);
  }
  return out;
}

// Escalates from a look at whether the child has already ended, through a polite stop with 10 s of
// grace, to SIGKILL. The last wait reaps the child so that no zombie stays behind.
void kill_and_reap(ChildProcess& child) {
  if (child.wait_for(0)) return;
  child.terminate();
  if (child.wait_for(10)) return;
  ::kill(static_cast<pid_t>(child.pid()), SIGKILL);
  child.wait_for(10);
}

}  // namespace

RunResult run_real(const Argv& argv, const RunOptions& options) { return real_runner().run(argv, options); }

// Checks run from cheap to costly and the first obstacle is the one reported. Creating a namespace
// comes last, because it needs root and the ip program checked before it.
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
  // Static like the flag, so later calls return the first probe's answer without creating another
  // namespace.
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
  // GTEST_SKIP returns from this function only; the caller goes on unless it checks IsSkipped() or
  // is a SetUp().
  if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
}

// With tag "probe", pid 1000 and a counter at 0 the name is "probersx0". A 5-character tag and a
// 5-digit base-36 pid leave 4 characters for the counter, room for 36^4 = 1679616 names before the
// cut at 15 touches it.
std::string unique_name(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::string name = tag.substr(0, 5) + to_base36(static_cast<unsigned long>(getpid())) + "x" +
                     to_base36(counter.fetch_add(1));
  if (name.size() > 15) name.resize(15);
  return name;
}

// The condition is tested before the deadline, so it runs at least once even with a deadline of 0,
// and once more after the last sleep. A condition that itself takes long can overrun the deadline,
// as it is not interrupted.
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
  // wg pubkey reads the private key from standard input, which keeps it off the command line; trim
  // removed the line end, so it is added back.
  k.public_key = trim(real_runner().run({"wg", "pubkey"}, with_input(k.private_key + "\n")).out);
  return k;
}

bool wireguard_socket_exists(const std::string& name) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as "no socket" instead of throwing.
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
    // A constructor cannot return failure: the object stays usable, but commands run through it
    // will fail.
    return;
  }
  exec_ok({"ip", "link", "set", "lo", "up"});
}

Netns::~Netns() {
  // Children go first, while their namespace and devices still exist.
  for (auto& child : children_) kill_and_reap(*child);
  children_.clear();
  // Links first: a namespace is not freed while a wireguard-go holds a device in it.
  std::vector<std::string> links = links_of(name_);
  for (const auto& link : links)
    real_runner().run({"ip", "-n", name_, "link", "del", link}, with_timeout(20));
  // Link names double as socket names here. A veth end has no socket and passes at once, so only
  // WireGuard devices cost time.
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
  // Extraction fails at the end of the output, or at once if it is empty, which ends the loop.
  for (long pid; in >> pid;) left.push_back(static_cast<pid_t>(pid));
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  // With nothing left the wait is skipped; otherwise the namespace is listed again until it is
  // empty, and after 10 s the pids noted earlier get SIGKILL.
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
  // Gives commands without a limit 60 s, so a hanging one cannot block the test run. spawn()
  // passes its options on unchanged, as its programs are meant to keep running.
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
  // The raw pointer survives growth of the vector, since only the unique_ptr moves, and ends when
  // kill_everything() or the destructor clears children_.
  return children_.back().get();
}

bool Netns::ping(const std::string& address) const {
  // -n avoids name lookups; the 10 s limit is for the ping process itself, beyond its 1 s wait for
  // the reply.
  return exec({"ping", "-n", "-q", "-c", "1", "-W", "1", address}, with_timeout(10)).ok();
}

// An exception leaving a std::thread would end the process, so it is stored and rethrown in the
// caller after the join. The join also keeps the captured references valid while fn runs.
void Netns::run_inside_thread(const std::function<void()>& fn) const {
  std::exception_ptr error;
  std::thread([&] {
    try {
      // A network namespace is a property of the thread: only this one moves.
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      // Once setns succeeds the thread stays in the namespace without the descriptor, so it is
      // closed before fn runs.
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
  // Both ends are created directly in their namespaces, so neither shows up in the test's own one
  // first.
  auto r = run_real({"ip", "link", "add", a_if, "netns", a.name(), "type", "veth", "peer", "name", b_if, "netns",
                     b.name()},
                    with_timeout(20));
  if (!r.ok()) {
    ADD_FAILURE() << "veth " << a_if << "/" << b_if << ": " << r.err;
    // The names are returned even though no such links exist; the recorded failure is what tells
    // the test.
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
  // -f keeps wireguard-go in the foreground, so child_ follows the process that serves the device
  // instead of a parent that exits early.
  child_ = ns_.spawn({"wireguard-go", "-f", name_});
  // Also ends when the process exits, so an early crash is reported at once rather than after 30
  // s.
  if (!wait_until([&] { return wireguard_socket_exists(name_) || child_->wait_for(0).has_value(); }, 30)) {
    ADD_FAILURE() << "wireguard-go " << name_ << " did not create its socket";
    return;
  }
  if (auto code = child_->wait_for(0)) {
    ADD_FAILURE() << "wireguard-go " << name_ << " exited with " << *code;
    return;
  }
  // The configuration goes in through standard input, so the private key needs no file.
  if (!ns_.exec_ok({"wg", "setconf", name_, "/dev/stdin"}, with_input(setconf_text))) return;
  for (const auto& address : addresses)
    if (!ns_.exec_ok({"ip", "addr", "add", address, "dev", name_})) return;
  // Only this last step sets ok_; the earlier returns leave it false.
  ok_ = ns_.exec_ok({"ip", "link", "set", name_, "up"});
}

WireGuardGo::~WireGuardGo() {
  // Deleting the device makes wireguard-go exit by itself. exec rather than exec_ok, because the
  // link may be gone already and that is no test failure.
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

// Unlike Netns::exec this adds no default timeout: the caller's options decide, as they would with
// the real runner.
RunResult NetnsRunner::run(const Argv& argv, const RunOptions& options) {
  return real_runner().run(ns_.wrap(argv), adjust(options));
}

std::unique_ptr<ChildProcess> NetnsRunner::spawn(const Argv& argv, const RunOptions& options) {
  return real_runner().spawn(ns_.wrap(argv), adjust(options));
}

}  // namespace veltra::testing

// ---------------------------------------------------------------- power cut, loopback bridge

namespace veltra::testing {

// Lists the processes in the namespace and kills them, round after round, until a listing comes
// back empty. The count covers signals that kill() accepted, so a process that ended between
// listing and signal is left out.
int Netns::kill_everything() {
  int killed = 0;
  auto pids_inside = [&] {
    std::vector<pid_t> pids;
    std::istringstream in(real_runner().run({"ip", "netns", "pids", name_}, with_timeout(20)).out);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  };
  // Repeated: a process may fork while the first ones die.
  wait_until([&] {
    auto pids = pids_inside();
    for (pid_t pid : pids)
      if (::kill(pid, SIGKILL) == 0) ++killed;
    for (auto& child : children_) child->wait_for(0);  // reap ours
    // pids was taken before the signals went out, so a round that found processes is always
    // followed by another listing, unless the 30 s run out.
    return pids.empty();
  }, 30, 0.05);
  for (auto& child : children_) child->wait_for(10);
  children_.clear();
  return killed;
}

// One relayed connection: inner was accepted inside the namespace, outer leads to the real port
// and stays -1 while held. The destructor closes both, so erasing a Pair ends the connection on
// both sides.
struct LoopbackBridge::Pair {
  int inner = -1, outer = -1;
  bool frozen = false, held = false;
  std::string held_data;
  ~Pair() {
    if (inner >= 0) ::close(inner);
    if (outer >= 0) ::close(outer);
  }
};

LoopbackBridge::LoopbackBridge(const Netns& ns, int port) : port_(port) {
  // A socket belongs to the namespace it was created in. The listener made here therefore keeps
  // accepting from ns, even though loop() runs on a thread that never enters it and opens its
  // outer sockets in the test's own namespace.
  ns.run_inside([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      listen_fd_ = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  });
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot bridge loopback port " << port << " into " << ns.name();
    return;
  }
  // Started last, once the listener and the wake-up pipe that loop() polls both exist.
  thread_ = std::thread([this] { loop(); });
}

LoopbackBridge::~LoopbackBridge() {
  stop_ = true;
  // Wakes the poll in loop() so that the join need not wait for its timeout.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  // No lock needed: the thread that shared pairs_ has been joined.
  pairs_.clear();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void LoopbackBridge::freeze_open_connections() {
  std::lock_guard lock(mutex_);
  // loop() stops polling frozen pairs, while the open sockets let the kernel go on acknowledging
  // data until its buffers fill, so the peer sees no error.
  for (auto& p : pairs_) p->frozen = true;
}

void LoopbackBridge::drop_frozen_connections() {
  std::lock_guard lock(mutex_);
  drop_frozen_ = true;  // the loop's thread deletes them: it may be using them now
  (void)!::write(wake_[1], "x", 1);
}

void LoopbackBridge::hold_new_connections(bool hold) {
  std::lock_guard lock(mutex_);
  // Read once for each connection, when it is accepted: ending the hold does not start carrying
  // those already held.
  hold_ = hold;
}

// One text per held connection in order of acceptance, empty if it has sent nothing. A connection
// that is closed and erased takes its text with it.
std::vector<std::string> LoopbackBridge::held_data() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& p : pairs_)
    if (p->held) out.push_back(p->held_data);
  return out;
}

void LoopbackBridge::loop() {
  // send may accept only part of the data, so it repeats until all is out. False means the
  // receiving side is gone, which makes the caller close the pair.
  auto write_all = [](int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  char buffer[65536];
  while (!stop_) {
    // The first two entries are fixed and the pairs' sockets follow, so fds[i] belongs to owners[i
    // - 2]. Both lists are rebuilt each round to pick up new, frozen and dropped pairs.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<std::pair<Pair*, bool>> owners;  // (pair, inner side)
    {
      // Held only while the lists are built, not during the poll, so the test's calls are not
      // blocked for up to 200 ms. The raw pointers in owners stay valid afterwards because, while
      // the loop runs, only this thread erases pairs.
      std::lock_guard lock(mutex_);
      if (drop_frozen_) std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->frozen; });
      drop_frozen_ = false;
      for (auto& p : pairs_) {
        if (p->frozen) continue;
        fds.push_back({p->inner, POLLIN, 0});
        owners.push_back({p.get(), true});
        if (p->outer >= 0) {
          fds.push_back({p->outer, POLLIN, 0});
          owners.push_back({p.get(), false});
        }
      }
    }
    // The 200 ms limit also bounds how late stop_ is noticed if no wake-up byte arrives.
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    // The pipe must be emptied, or the next poll would return at once.
    if (fds[1].revents & POLLIN) {
      char drain[16];
      (void)!::read(wake_[0], drain, sizeof drain);
    }
    if (fds[0].revents & POLLIN) {
      int inner = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (inner >= 0) {
        auto pair = std::make_unique<Pair>();
        pair->inner = inner;
        std::lock_guard lock(mutex_);
        pair->held = hold_;
        if (!pair->held) {
          pair->outer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(pair->outer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            pair.reset();  // nobody listens: the caller sees the connection close
          }
        }
        if (pair) pairs_.push_back(std::move(pair));
      }
    }
    std::vector<Pair*> closed;
    for (size_t i = 2; i < fds.size(); ++i) {
      // POLLHUP and POLLERR can come without POLLIN; recv then reports the end or the error, and
      // the pair is closed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [pair, inner_side] = owners[i - 2];
      // Both sides may be ready in the same round; once one has ended, the other is not read any
      // more.
      if (std::find(closed.begin(), closed.end(), pair) != closed.end()) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      bool alive = n > 0;
      if (alive) {
        std::lock_guard lock(mutex_);
        // The test may have frozen the pair since the poll; the bytes just read are then lost, as
        // in a power cut.
        if (pair->frozen) continue;
        if (pair->held)
          pair->held_data.append(buffer, static_cast<size_t>(n));
        else
          alive = write_all(inner_side ? pair->outer : pair->inner, buffer, static_cast<size_t>(n));
      }
      if (!alive) closed.push_back(pair);
    }
    if (!closed.empty()) {
      std::lock_guard lock(mutex_);
      std::erase_if(pairs_, [&](const std::unique_ptr<Pair>& p) {
        // A pair frozen after its end was seen is kept, so that its sockets stay open until
        // drop_frozen_connections().
        return !p->frozen && std::find(closed.begin(), closed.end(), p.get()) != closed.end();
      });
    }
  }
}

}  // namespace veltra::testing
