#pragma once
// Real network hosts for integration tests: Linux network namespaces joined by
// veth pairs, WireGuard interfaces run by the userspace wireguard-go (this
// machine's kernel has no WireGuard module), and clean-up that also runs when
// a test fails.
//
//   class MyTest : public ::testing::Test {
//     void SetUp() override { veltra::testing::require_root_and_tun(); }  // skips with a reason
//   };
//   TEST_F(MyTest, Handshake) {
//     Netns server("srv"), client("cli");                 // unique names, lo up
//     connect(server, "10.201.0.1/24", client, "10.201.0.2/24");
//     WireGuardGo wg(server, {"10.77.0.1/24"}, "[Interface]\nPrivateKey = ...\n");
//     ASSERT_TRUE(wait_until([&] { return client.ping("10.201.0.1"); }));
//   }
//
// Rules the helpers keep for you:
// - Every name (namespace, veth, WireGuard interface) holds the test process's
//   pid and a counter, so parallel ctest runs never collide. Interface names
//   stay within 15 characters. WireGuard control sockets
//   (/var/run/wireguard/NAME.sock) are shared by all namespaces, which is why
//   interface names must be unique machine-wide, not only per namespace.
// - Destruction order: processes spawned in a namespace are stopped by pid,
//   then every link in it is deleted, then the wireguard-go processes behind
//   them are waited for (their socket disappears), then the namespace goes.
//   Declare WireGuardGo objects after the Netns they live in.
// - All commands run through a private real process runner, never through the
//   process-wide one, so tests can install fakes or NetnsRunner freely.
// - Waits poll a condition up to a generous deadline; no fixed sleeps.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process_runner.h"

namespace veltra::testing {

// Why namespace tests cannot run here (not root, no /dev/net/tun, a program
// missing), or an empty text when they can.
std::string netns_unavailable_reason(bool need_wireguard = true);

// GTEST_SKIPs the current test with the reason above. Call it in SetUp() (the
// body is then not run) or use VELTRA_REQUIRE_ROOT_AND_TUN() in a test body.
void require_root_and_tun(bool need_wireguard = true);
#define VELTRA_REQUIRE_ROOT_AND_TUN()                        \
  do {                                                       \
    ::veltra::testing::require_root_and_tun();               \
    if (::testing::Test::IsSkipped()) return;                \
  } while (0)

// A name unique on this machine for this run: `tag` (cut to 5 characters),
// the pid and a counter, at most 15 characters (a valid interface name).
std::string unique_name(const std::string& tag);

// Polls `condition` every `interval_s` until it holds or `deadline_s` passed.
// Exceptions thrown by the condition count as false.
bool wait_until(const std::function<bool()>& condition, double deadline_s = 30, double interval_s = 0.05);

// Runs a command with the real runner (output captured).
RunResult run_real(const Argv& argv, const RunOptions& options = {});

// A private WireGuard key pair made with `wg genkey` / `wg pubkey`.
struct WgKeyPair {
  std::string private_key;
  std::string public_key;
};
WgKeyPair make_wg_keys();

class Netns {
 public:
  // Creates the namespace (named unique_name(tag)) and brings its loopback up.
  explicit Netns(const std::string& tag = "ns");
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // `argv` prefixed so that it runs inside the namespace.
  Argv wrap(const Argv& argv) const;
  // Runs a command inside the namespace and waits for it.
  RunResult exec(const Argv& argv, const RunOptions& options = {}) const;
  // The same, but a non-zero exit adds a test failure (with the command and its
  // error output) and returns false.
  bool exec_ok(const Argv& argv, const RunOptions& options = {}) const;
  // Starts a long-running program inside the namespace; it is stopped by pid
  // (SIGTERM, then SIGKILL after 10 s) when the namespace is destroyed, unless
  // the caller stopped it before. The pointer stays owned by the namespace.
  ChildProcess* spawn(const Argv& argv, const RunOptions& options = {});
  // One ICMP echo to `address` from inside the namespace (1 s wait).
  bool ping(const std::string& address) const;
  // Runs `fn` on a thread of its own that has entered this namespace's network
  // stack, so that sockets the product opens in-process (HTTP, UPnP discovery)
  // live in the namespace; waits for it and returns its result. Exceptions of
  // `fn` propagate; failing to enter the namespace throws std::runtime_error.
  template <typename F>
  auto run_inside(F fn) const -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      run_inside_thread([&] { fn(); });
    } else {
      std::optional<R> result;
      run_inside_thread([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  // Power cut of the host this namespace plays: every process inside gets
  // SIGKILL (no chance to clean up) and is waited for; its own children are
  // reaped. Links and addresses stay (the machine's network cards come back
  // at boot); what the processes held (WireGuard devices) goes with them.
  // Returns how many processes were killed.
  int kill_everything();

 private:
  void run_inside_thread(const std::function<void()>& fn) const;

  std::string name_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// Joins two namespaces with a veth pair: each end gets its address (CIDR
// form, e.g. "10.201.0.1/24") and is brought up. Returns the two interface
// names, a's end first. The links vanish with their namespaces.
std::pair<std::string, std::string> connect(Netns& a, const std::string& a_address, Netns& b,
                                            const std::string& b_address);

// Makes a loopback TCP port of the test's own network namespace (where the
// backend simulator listens) reachable at the same port on the loopback of
// `ns`, so that programs running in the namespace use the simulator's own
// URL. Each connection is carried by a thread of the test process.
class LoopbackBridge {
 public:
  LoopbackBridge(const Netns& ns, int port);
  ~LoopbackBridge();
  LoopbackBridge(const LoopbackBridge&) = delete;
  LoopbackBridge& operator=(const LoopbackBridge&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  // What a power cut does to the connections open now: they stop carrying
  // anything and are left open, so the far side learns nothing (no FIN, no
  // reset). New connections are carried as usual.
  void freeze_open_connections();
  // Closes the frozen connections (the far side notices the dead peer: an
  // abnormal end, never a clean close).
  void drop_frozen_connections();
  // While holding, new connections are accepted but not carried: what they
  // send is kept (held_data) and they get no answer.
  void hold_new_connections(bool hold);
  std::vector<std::string> held_data() const;

 private:
  struct Pair;
  void loop();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  bool hold_ = false;
  bool drop_frozen_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A WireGuard interface run by `wireguard-go -f` inside a namespace: the
// interface is created, configured with `wg setconf` from `setconf_text` (the
// reduced format: PrivateKey, ListenPort, [Peer] PublicKey/AllowedIPs/...),
// given its addresses and brought up. Any failure adds a test failure; check
// ok() before going on. The destructor deletes the link and waits for the
// wireguard-go process to exit (it takes 1 to 3 s), so the name can be reused.
class WireGuardGo {
 public:
  WireGuardGo(Netns& ns, const std::vector<std::string>& addresses, const std::string& setconf_text,
              const std::string& tag = "wg");
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `wg <args...>` for this interface's namespace, e.g. wg({"show", name(), "dump"}).
  RunResult wg(const Argv& args) const;

 private:
  Netns& ns_;
  std::string name_;
  ChildProcess* child_ = nullptr;
  bool ok_ = false;
};

// True while wireguard-go serves interface `name` (its control socket exists).
bool wireguard_socket_exists(const std::string& name);

// A ProcessRunner that runs every command inside a namespace, with
// WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go so that `wg-quick up` works
// without the kernel module. Install it with ScopedProcessRunner to drive the
// product's own code (tunnel control, peer backends) against a namespace.
class NetnsRunner : public ProcessRunner {
 public:
  explicit NetnsRunner(const Netns& ns) : ns_(ns) {}
  RunResult run(const Argv& argv, const RunOptions& options = {}) override;
  std::unique_ptr<ChildProcess> spawn(const Argv& argv, const RunOptions& options = {}) override;

 private:
  RunOptions adjust(const RunOptions& options) const;
  const Netns& ns_;
};

}  // namespace veltra::testing
