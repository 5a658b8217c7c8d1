// The background agent's run loop with stand-in services: lock hand-over,
// credential changes, sign-out, retirement and stop requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent_service.h"
#include "autostart.h"
#include "base/files.h"
#include "base/platform.h"
#include "fake_process_runner.h"
#include "runlock.h"
#include "temp_dir.h"

namespace veltra {
namespace {

using testing::FakeProcessRunner;
using testing::TempDir;

// Records what the loop asks of the services.
struct Record {
  // The loop adds events from its own thread while the test thread reads them, hence the lock. The
  // two switches fail_start and notify_ends are set without it, so a test has to set them before
  // it starts the loop.
  std::mutex mutex;
  std::vector<std::string> events;  // "start <email> <clients>", "stop"
  // The callback given to the latest start(). The retirement test calls it to play the part of a
  // service that learns the machine is unlinked.
  std::function<void()> on_unlinked;
  bool running = false;
  // Kept apart from running: with notify_ends a start leaves present true and running false, which
  // is how services look when they ended by themselves but still have to be stopped.
  bool present = false;
  bool fail_start = false;
  bool notify_ends = false;  // the channels end by themselves right after starting

  void add(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class FakeServices : public AgentServices {
 public:
  explicit FakeServices(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void start(const Json& creds, std::function<void()> on_unlinked) override {
    std::lock_guard lock(r_->mutex);
    // Thrown before any field changes, so a failed start leaves no event and present stays as it
    // was.
    if (r_->fail_start) throw std::runtime_error("no arranca");
    r_->events.push_back("start " + creds.value("email", "") + " " + creds.value("clients", Json()).dump());
    r_->on_unlinked = std::move(on_unlinked);
    r_->present = true;
    r_->running = !r_->notify_ends;
  }
  void stop() override {
    std::lock_guard lock(r_->mutex);
    // Recorded only when something was started, so a repeated stop() adds no second "stop" and the
    // tests can compare whole event lists.
    if (r_->present) r_->events.push_back("stop");
    r_->running = r_->present = false;
  }
  bool running() const override {
    std::lock_guard lock(r_->mutex);
    return r_->running;
  }
  bool present() const override {
    std::lock_guard lock(r_->mutex);
    return r_->present;
  }

 private:
  std::shared_ptr<Record> r_;
};

// Waits for a condition with a generous deadline.
template <typename F>
bool eventually(F f, double seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return f();
}

const char* CREDS = "device_token: t1\nemail: ana@example.com\nws_token: w\nclients:\n- a\n";

class HeadlessAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config.ini", "[agent]\ndata_dir = " + data().string() + "\n");
    config_ = std::make_unique<Config>(dir_ / "config.ini");
  }
  void TearDown() override {
    stop_ = true;
    if (result_.valid()) result_.wait();
  }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path lock_file() const { return data() / LOCK_FILE; }
  void creds(const std::string& content) const { write_file_atomic(data() / "agent.yaml", content); }

  std::future<int> start_loop() {
    // Passes of 20 ms let the 200 ms pauses in the tests cover several of them.
    AgentTimings fast{0.02, 0.02};
    result_ = std::async(std::launch::async, [this, fast] {
      // Each call of the factory builds a new FakeServices, but they share record_, so the events
      // of successive instances end up in one list in order.
      return HeadlessAgent::run(
          *config_, [this](const Config&) { return std::make_unique<FakeServices>(record_); }, fast,
          [this] { return stop_.load(); });
    });
    return std::move(result_);
  }
  bool events_are(const std::vector<std::string>& expected) {
    return eventually([&] { return record_->snapshot() == expected; });
  }

  TempDir dir_;
  std::unique_ptr<Config> config_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::atomic<bool> stop_{false};
  std::future<int> result_;
};

TEST_F(HeadlessAgentTest, WithoutCredentialsEndsWithTwoAndStartsNothing) {
  bool built = false;
  // No stop function is passed and the call runs on the test thread, so run() has to come back by
  // itself.
  EXPECT_EQ(HeadlessAgent::run(*config_, [&](const Config&) {
    built = true;
    return std::make_unique<FakeServices>(record_);
  }), 2);
  EXPECT_FALSE(built);
  EXPECT_FALSE(std::filesystem::exists(lock_file()));

  creds("device_token: [broken\n");  // unreadable at the start: the caller reports it
  EXPECT_THROW(HeadlessAgent::run(*config_, [&](const Config&) { return std::make_unique<FakeServices>(record_); }),
               YamlError);
}

TEST_F(HeadlessAgentTest, GivesWayToTheApplicationAndTakesOverAgain) {
  creds(CREDS);
  auto done = start_loop();
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]"}));
  // The loop is a thread of this test, not a separate process, so the lock carries the test's own
  // pid.
  EXPECT_EQ(read_file(lock_file()), RunLock::record_text(own_pid(), "service"));

  // the application (a live process) takes the lock
  dir_.write("data/agent.lock", RunLock::record_text(1, "app"));
  // Pid 1 lives as long as the system does and is not this process, so the record cannot pass for
  // the agent's own or for one left by a dead holder.
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]", "stop"}));
  EXPECT_EQ(read_file(lock_file()), RunLock::record_text(1, "app"));  // the agent leaves it alone

  // the application lets go
  std::filesystem::remove(lock_file());
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]", "stop", "start ana@example.com [\"a\"]"}));

  stop_ = true;
  // get() waits for the loop to end, so the last event and the removed lock file can be checked
  // below without polling.
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(record_->snapshot().back(), "stop");
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(HeadlessAgentTest, RestartsWithChangedCredentialsAndKeepsOldOnesWhenUnreadable) {
  creds(CREDS);
  auto done = start_loop();
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]"}));

  // the same content with the keys in another order is no change
  creds("clients:\n- a\nws_token: w\nemail: ana@example.com\ndevice_token: t1\n");
  // About ten passes. A needless restart would add "stop" and "start" and take the count from 1 to
  // 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(record_->snapshot().size(), 1u);

  creds("device_token: t1\nemail: ana@example.com\nws_token: w\nclients:\n- a\n- b\n");
  // Changed credentials mean a full restart: the old services stop before the new ones start with
  // both clients.
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]", "stop", "start ana@example.com [\"a\",\"b\"]"}));

  creds("device_token: [broken\n");  // keeps serving with what it had
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still start, stop, start: the unreadable file caused neither a stop nor a restart.
  EXPECT_EQ(record_->snapshot().size(), 3u);

  // signed out on this machine: the agent ends and removes its lock
  std::filesystem::remove(data() / "agent.yaml");
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(record_->snapshot().back(), "stop");
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(HeadlessAgentTest, RetiresWhenTheBackendSaysSo) {
  // Retiring runs systemctl on Linux. The fixed system and the fake runner make the commands
  // predictable and keep them off the real machine.
  ScopedOs os(Os::Linux);
  FakeProcessRunner runner;
  ScopedProcessRunner scoped(runner);
  TempDir units;
  // Points the autostart code at a throwaway unit file, the one that retirement is expected to
  // delete further down.
  autostart::_set_files_for_testing(units.write("veltra-agent.service", "[Unit]\n"), units / "p");

  creds(CREDS);
  auto done = start_loop();
  ASSERT_TRUE(events_are({"start ana@example.com [\"a\"]"}));
  std::function<void()> unlinked;
  {
    // Only the copy is made under the lock. The loop answers the call with stop(), which takes the
    // same mutex.
    std::lock_guard lock(record_->mutex);
    unlinked = record_->on_unlinked;
  }
  std::thread([unlinked] { unlinked(); }).join();  // from a service thread

  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(record_->snapshot(), (std::vector<std::string>{"start ana@example.com [\"a\"]", "stop"}));
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_FALSE(std::filesystem::exists(units / "veltra-agent.service"));
  EXPECT_EQ(runner.commands(), (std::vector<Argv>{{"systemctl", "disable", "--now", "--no-block", "veltra-agent.service"},
                                                  {"systemctl", "daemon-reload"}}));
  autostart::_set_files_for_testing({}, {});
}

TEST_F(HeadlessAgentTest, LeftoverServicesAreStoppedBeforeAFreshStart) {
  creds(CREDS);
  record_->notify_ends = true;  // the channels end on their own each time
  auto done = start_loop();
  // Starts and stops go on until stop_ is set, so the test waits for at least four events and
  // checks the first ones in a snapshot.
  ASSERT_TRUE(eventually([&] { return record_->snapshot().size() >= 4; }));
  auto events = record_->snapshot();
  EXPECT_EQ(events[0], "start ana@example.com [\"a\"]");
  EXPECT_EQ(events[1], "stop");
  EXPECT_EQ(events[2], "start ana@example.com [\"a\"]");
  stop_ = true;
  EXPECT_EQ(done.get(), 0);
}

TEST_F(HeadlessAgentTest, FailedStartEndsTheLoopCleanly) {
  creds(CREDS);
  record_->fail_start = true;
  auto done = start_loop();
  // The exception from start() leaves run(), is kept by the future and comes out here. The lock
  // file must be gone even on this way out.
  EXPECT_THROW(done.get(), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(HeadlessAgentTest, StopRequestWhileWaitingEndsPromptly) {
  creds(CREDS);
  dir_.write("data/agent.lock", RunLock::record_text(1, "app"));
  // With a 30 second wait, a loop that looked at the stop request only after sleeping would break
  // the 25 second limit below.
  AgentTimings slow{5, 30};
  auto started = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] {
    return HeadlessAgent::run(
        *config_, [this](const Config&) { return std::make_unique<FakeServices>(record_); }, slow,
        [this] { return stop_.load(); });
  });
  // Gives the loop time to find the lock taken and settle into its wait before the stop request
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop_ = true;
  EXPECT_EQ(done.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));  // not the whole 30 s wait
  EXPECT_TRUE(record_->snapshot().empty());                                     // never served
  EXPECT_EQ(read_file(lock_file()), RunLock::record_text(1, "app"));
}

}  // namespace
}  // namespace veltra
