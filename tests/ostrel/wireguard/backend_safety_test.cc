// Concurrent orders never lose a peer, and a process killed while it rewrites
// the server file leaves the old or the new file, never a half.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "netns.h"
#include "ostrel/wireguard/backend.h"
#include "ostrel/wireguard/keys.h"
#include "temp_dir.h"

namespace ostrel::wireguard {
namespace {

namespace fs = std::filesystem;
using veltra::Json;
using veltra::testing::ScopedEnv;
using veltra::testing::TempDir;

class BackendSafety : public ::testing::Test {
 protected:
  // No wg on PATH: the interface is down and keys come from OpenSSL, so only files are exercised.
  BackendSafety() : path_("PATH", (dir_ / "nobin").c_str()), os_(veltra::Os::Linux) {
    veltra::write_file_atomic(conf_path(), "[Interface]\nPrivateKey = " + generate_keypair().first +
                                               "\nAddress = 10.8.0.1/16\nListenPort = 51820\n");
  }
  fs::path conf_path() const { return dir_ / "wgsafe.conf"; }
  Settings settings() const {
    return Settings(Json{{"wireguard",
                          {{"backend", "native"},
                           {"interface", "wgsafe"},
                           {"server_conf", conf_path().string()},
                           {"configs_dir", (dir_ / "clients").string()},
                           {"endpoint_host", "vpn.example.net"}}}});
  }
  TempDir dir_;
  ScopedEnv path_;
  veltra::ScopedOs os_;
};

TEST_F(BackendSafety, ConcurrentAddsRemovesAndStatusReadsLoseNothing) {
  constexpr int THREADS = 4, PER_THREAD = 15;
  NativeBackend first(settings()), second(settings());  // two objects on the same files
  NativeBackend* backends[] = {&first, &second};
  first.add_client("doomed");
  std::atomic<bool> done{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        try {
          backends[(t + i) % 2]->add_client("c" + std::to_string(t) + "-" + std::to_string(i));
          if (t == 0 && i == 3) backends[1]->remove_client("doomed");
        } catch (...) {
          ++errors;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      first.connected_clients();
      second.list_clients();
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(errors, 0);

  WGConfig server = parse(veltra::read_file(conf_path()).value());
  std::set<std::string> names, addresses;
  for (const auto& p : server.peers) {
    names.insert(*p.name);
    addresses.insert(*p.get("AllowedIPs"));
  }
  EXPECT_EQ(server.peers.size(), static_cast<size_t>(THREADS * PER_THREAD));
  EXPECT_EQ(names.size(), server.peers.size());
  EXPECT_EQ(addresses.size(), server.peers.size());  // never the same address twice
  EXPECT_FALSE(names.count("doomed"));
  Json registry = Json::parse(veltra::read_file(dir_ / "clients" / "clients.json").value());
  EXPECT_EQ(registry.size(), server.peers.size());
  for (const auto& n : names) {
    EXPECT_TRUE(registry.contains(n)) << n;
    EXPECT_TRUE(first.conf_hace_pareja(n)) << n;
  }
}

// The console tool and the agent are two processes working on the same
// clients: their changes wait for each other too.
TEST_F(BackendSafety, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int EACH = 25;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NativeBackend b(settings());
    try {
      for (int i = 0; i < EACH; ++i) b.add_client("child-" + std::to_string(i));
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  NativeBackend b(settings());
  int errors = 0;
  for (int i = 0; i < EACH; ++i) {
    try {
      b.add_client("parent-" + std::to_string(i));
    } catch (...) {
      ++errors;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(errors, 0);
  WGConfig server = parse(veltra::read_file(conf_path()).value());
  std::set<std::string> addresses;
  for (const auto& p : server.peers) addresses.insert(*p.get("AllowedIPs"));
  EXPECT_EQ(server.peers.size(), 2u * EACH);
  EXPECT_EQ(addresses.size(), 2u * EACH);
  EXPECT_EQ(Json::parse(veltra::read_file(dir_ / "clients" / "clients.json").value()).size(), 2u * EACH);
}

// A child process adds clients in a loop; it is killed (SIGKILL) at several
// moments, each time once the file has grown. Every time, the server file must
// be a whole file: every peer complete, the text exactly as dump writes it.
TEST_F(BackendSafety, KilledWhileRewritingTheServerFileLeavesAWholeFile) {
  size_t last_count = 0;
  for (int round = 0; round < 6; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      NativeBackend b(settings());
      for (int i = 0;; ++i) {
        try {
          b.add_client("r" + std::to_string(round) + "-" + std::to_string(i));
        } catch (...) {
          _exit(3);
        }
      }
    }
    // Let it write a few more peers (a growing file means rewrites are under way).
    bool grew = veltra::testing::wait_until([&] {
      auto text = veltra::read_file(conf_path());
      return text && parse(*text).peers.size() >= last_count + 3 + static_cast<size_t>(round);
    }, 60, 0.001);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(grew);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    std::string text = veltra::read_file(conf_path()).value();
    WGConfig server = parse(text);
    EXPECT_EQ(dump(server), text) << "not a whole file after round " << round;
    for (const auto& p : server.peers) {
      EXPECT_TRUE(p.name.has_value());
      EXPECT_EQ(p.fields.size(), 3u);
      EXPECT_TRUE(is_valid_key(p.get("PublicKey").value_or("")));
      EXPECT_TRUE(is_valid_key(p.get("PresharedKey").value_or("")));
    }
    EXPECT_GE(server.peers.size(), last_count);
    last_count = server.peers.size();
  }
  // A leftover temporary file from a killed writer does not stop the next change.
  veltra::write_file_atomic(dir_ / "half.tmp", "x");
  fs::copy_file(dir_ / "half.tmp", fs::path(conf_path().string() + ".tmp"), fs::copy_options::overwrite_existing);
  NativeBackend b(settings());
  EXPECT_NO_THROW(b.add_client("after"));
  EXPECT_EQ(parse(veltra::read_file(conf_path()).value()).peers.size(), last_count + 1);
}

}  // namespace
}  // namespace ostrel::wireguard
