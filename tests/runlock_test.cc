// The run lock: who holds it, when each side may take it, and what release leaves.
#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "runlock.h"
#include "temp_dir.h"

namespace veltra {
namespace {

using testing::TempDir;

// Far above any pid the system hands out: never a live process.
constexpr long long DEAD_PID = 999999999;
// init: always alive, never this process.
constexpr long long LIVE_PID = 1;

class RunLockTest : public ::testing::Test {
 protected:
  std::string content() const { return read_file(dir_ / LOCK_FILE).value_or("<none>"); }
  void put(const std::string& text) const { dir_.write(LOCK_FILE, text); }
  std::string record(long long pid, const std::string& owner) const { return RunLock::record_text(pid, owner); }

  TempDir dir_;
};

TEST_F(RunLockTest, RecordFormIsOneLineWithBlanks) {
  EXPECT_EQ(RunLock::record_text(1234, "service"), R"({"pid": 1234, "owner": "service"})");
  EXPECT_EQ(RunLock::record_text(7, "app"), R"({"pid": 7, "owner": "app"})");
}

TEST_F(RunLockTest, HolderIsFreeUnlessALiveProcessIsRecorded) {
  struct Case {
    const char* content;  // nullptr: no file
    bool held;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"not json", false},
      {"[1, 2]", false},
      {R"("text")", false},
      {R"({"owner": "app"})", false},
      {R"({"pid": "abc", "owner": "app"})", false},
      {R"({"pid": "1", "owner": "app"})", false},
      {R"({"pid": 0, "owner": "app"})", false},
      {R"({"pid": -5, "owner": "app"})", false},
      {R"({"pid": 1.5, "owner": "app"})", false},
      {R"({"pid": true, "owner": "app"})", false},
      {R"({"pid": 999999999, "owner": "app"})", false},
      {R"({"pid": 99999999999999, "owner": "app"})", false},
      {R"({"pid": 1, "owner": "app"})", true},
      {R"({"pid": 1})", true},
  };
  RunLock lock(dir_.path());
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / LOCK_FILE);
    if (c.content) put(c.content);
    Json h = lock.holder();
    EXPECT_EQ(!h.empty(), c.held) << (c.content ? c.content : "(none)");
    if (c.held) EXPECT_EQ(h, Json::parse(c.content));
  }
}

TEST_F(RunLockTest, WhoMayTakeTheLock) {
  struct Case {
    std::string existing;  // empty: no file
    std::string owner;
    bool force, taken;
  } cases[] = {
      {"", RunLock::SERVICE, false, true},
      {"", RunLock::APP, true, true},
      {record(DEAD_PID, "app"), RunLock::SERVICE, false, true},      // crashed holder
      {record(DEAD_PID, "service"), RunLock::APP, true, true},
      {"garbage", RunLock::SERVICE, false, true},
      {record(LIVE_PID, "service"), RunLock::SERVICE, false, false},  // live other process blocks the agent
      {record(LIVE_PID, "app"), RunLock::SERVICE, false, false},
      {record(LIVE_PID, "service"), RunLock::APP, false, true},       // the application always wins
      {record(LIVE_PID, "service"), RunLock::APP, true, true},
      {record(LIVE_PID, "app"), RunLock::SERVICE, true, true},        // forced
      {record(own_pid(), "service"), RunLock::SERVICE, false, true},  // already ours
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / LOCK_FILE);
    if (!c.existing.empty()) put(c.existing);
    RunLock lock(dir_.path(), c.owner);
    EXPECT_EQ(lock.acquire(c.force), c.taken) << c.existing << " " << c.owner << " " << c.force;
    EXPECT_EQ(lock.mine(), c.taken);
    EXPECT_EQ(content(), c.taken ? record(own_pid(), c.owner) : c.existing);
  }
}

// After a power cut the lock file is still there, naming the agent's old
// process id, which after the boot may belong to any live process: a record
// written before this system started never blocks the agent.
TEST_F(RunLockTest, ARecordFromBeforeTheBootDoesNotBlock) {
  auto boot = system_start_time();
  ASSERT_TRUE(boot);
  auto at = [](std::int64_t seconds) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  };
  struct Case {
    const char* when;
    std::int64_t written;
    bool blocks;
  } cases[] = {
      {"a day before the boot", *boot - 86400, false},
      {"a minute before the boot", *boot - 60, false},
      {"since the boot", *boot + 1, true},
  };
  for (const auto& c : cases) {
    put(record(LIVE_PID, "service"));
    std::filesystem::last_write_time(dir_ / LOCK_FILE, at(c.written));
    RunLock agent(dir_.path(), RunLock::SERVICE);
    EXPECT_EQ(agent.holder().empty(), !c.blocks) << c.when;
    EXPECT_EQ(agent.acquire(), !c.blocks) << c.when;
    EXPECT_EQ(content(), c.blocks ? record(LIVE_PID, "service") : record(own_pid(), "service")) << c.when;
  }
}

TEST_F(RunLockTest, RepeatedAcquireKeepsOneRecord) {
  RunLock lock(dir_.path());
  EXPECT_TRUE(lock.acquire());
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(content(), record(own_pid(), "service"));
  // our record damaged meanwhile: written again
  put("{}");
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(content(), record(own_pid(), "service"));
  lock.release();
  EXPECT_EQ(content(), "<none>");
}

TEST_F(RunLockTest, ReleaseOnlyRemovesWhatIsOurs) {
  {  // never acquired: file untouched
    put(record(DEAD_PID, "service"));
    RunLock lock(dir_.path());
    lock.release();
    EXPECT_EQ(content(), record(DEAD_PID, "service"));
  }
  {  // the application took over: its record stays
    std::filesystem::remove(dir_ / LOCK_FILE);
    RunLock agent(dir_.path());
    ASSERT_TRUE(agent.acquire());
    put(record(LIVE_PID, "app"));
    agent.release();
    EXPECT_FALSE(agent.mine());
    EXPECT_EQ(content(), record(LIVE_PID, "app"));
  }
  {  // our record replaced by a dead holder's: the lock is free, the file goes
    RunLock agent(dir_.path(), RunLock::APP);
    ASSERT_TRUE(agent.acquire(true));
    put(record(DEAD_PID, "service"));
    agent.release();
    EXPECT_EQ(content(), "<none>");
  }
  {  // file already gone: fine
    RunLock agent(dir_.path());
    ASSERT_TRUE(agent.acquire());
    std::filesystem::remove(dir_ / LOCK_FILE);
    agent.release();
    EXPECT_FALSE(agent.mine());
  }
}

TEST_F(RunLockTest, UnwritableDirectoryRefusesTheLock) {
  std::filesystem::path blocker = dir_.write("blocker", "x");
  RunLock lock(blocker / "data", RunLock::APP);
  EXPECT_FALSE(lock.acquire(true));
  EXPECT_FALSE(lock.mine());

  RunLock nested(dir_.path() / "new" / "dir");  // a missing directory is created
  EXPECT_TRUE(nested.acquire());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "new" / "dir" / LOCK_FILE));
}

TEST_F(RunLockTest, ScopeAcquiresAndReleases) {
  RunLock lock(dir_.path());
  {
    RunLockScope scope(lock);
    EXPECT_TRUE(lock.mine());
    EXPECT_EQ(content(), record(own_pid(), "service"));
  }
  EXPECT_FALSE(lock.mine());
  EXPECT_EQ(content(), "<none>");
}

TEST(Alive, Liveness) {
  EXPECT_TRUE(_alive(own_pid()));
  EXPECT_TRUE(_alive(1));
  EXPECT_FALSE(_alive(0));
  EXPECT_FALSE(_alive(-1));
  EXPECT_FALSE(_alive(DEAD_PID));
}

}  // namespace
}  // namespace veltra
