// The run lock between two real processes: the agent gives way to the
// application and takes over again when it lets go or dies; signing out ends
// the agent; a stop signal ends it in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process_runner.h"
#include "runlock.h"
#include "temp_dir.h"
#include "test_paths.h"

namespace veltra {
namespace {

using testing::TempDir;

template <typename F>
bool eventually(F f, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// A helper process, stopped (and reaped) whatever happens to the test.
class Helper {
 public:
  explicit Helper(const Argv& args) {
    Argv argv{veltra::testing::built("agent_handover_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = process_runner().spawn(argv);
  }
  ~Helper() {
    if (!child_) return;
    child_->terminate();
    child_->wait_for(30);
  }
  long pid() const { return child_->pid(); }
  std::optional<int> wait(double seconds = 30) { return child_->wait_for(seconds); }
  void terminate() { child_->terminate(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config.ini", "[agent]\ndata_dir = " + data().string() + "\n");
    write_file_atomic(data() / "agent.yaml", "device_token: t\nemail: ana@example.com\nws_token: w\n");
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::string lock() const { return read_file(data() / LOCK_FILE).value_or(""); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "events").value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool events_are(const std::vector<std::string>& expected) const {
    return eventually([&] { return events() == expected; });
  }
  Helper agent() const { return Helper({"agent", (dir_ / "config.ini").string(), (dir_ / "events").string()}); }

  TempDir dir_;
};

TEST_F(HandoverTest, ApplicationAlwaysWinsAndAgentTakesOverAfterIt) {
  Helper a = agent();
  ASSERT_TRUE(events_are({"start ana@example.com"}));
  EXPECT_EQ(lock(), RunLock::record_text(a.pid(), "service"));

  {  // the application opens: the agent steps aside
    Helper app({"app", data().string()});
    ASSERT_TRUE(eventually([&] { return lock() == RunLock::record_text(app.pid(), "app"); }));
    ASSERT_TRUE(events_are({"start ana@example.com", "stop"}));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // several agent passes: it keeps out
    EXPECT_EQ(lock(), RunLock::record_text(app.pid(), "app"));
    EXPECT_EQ(events().size(), 2u);

    app.terminate();  // the application quits and releases the lock
    EXPECT_EQ(app.wait(), 0);
  }
  ASSERT_TRUE(events_are({"start ana@example.com", "stop", "start ana@example.com"}));
  EXPECT_EQ(lock(), RunLock::record_text(a.pid(), "service"));

  {  // an application that dies holding the lock does not keep it
    Helper crashed({"app", data().string(), "crash"});
    EXPECT_EQ(crashed.wait(), 0);  // reaped: its pid is gone
  }
  ASSERT_TRUE(eventually([&] { return lock() == RunLock::record_text(a.pid(), "service"); }));
  ASSERT_TRUE(eventually([&] { return !events().empty() && events().back() == "start ana@example.com"; }));

  // signing out on this machine ends the agent, which removes its lock
  std::filesystem::remove(data() / "agent.yaml");
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(events().back(), "stop");
  EXPECT_FALSE(std::filesystem::exists(data() / LOCK_FILE));
}

TEST_F(HandoverTest, AgentWaitsWhileTheApplicationServesAndEndsOnSignal) {
  Helper app({"app", data().string()});
  ASSERT_TRUE(eventually([&] { return lock() == RunLock::record_text(app.pid(), "app"); }));
  Helper a = agent();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(events().empty());  // never served while the application held the lock

  Helper second = agent();  // a second agent: at most one of the two keeps serving
  app.terminate();
  ASSERT_EQ(app.wait(), 0);
  // both may find the lock free in the same instant; the next pass settles it
  auto serving = [&] {
    auto e = events();
    return std::count(e.begin(), e.end(), "start ana@example.com") - std::count(e.begin(), e.end(), "stop");
  };
  ASSERT_TRUE(eventually([&] { return serving() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(serving(), 1);
  std::string holder = lock();
  EXPECT_TRUE(holder == RunLock::record_text(a.pid(), "service") ||
              holder == RunLock::record_text(second.pid(), "service"))
      << holder;

  a.terminate();
  second.terminate();
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(serving(), 0);
  EXPECT_FALSE(std::filesystem::exists(data() / LOCK_FILE));
}

}  // namespace
}  // namespace veltra
