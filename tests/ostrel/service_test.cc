/*
 * Exercises the two kinds of background service, one that repeats a tick on its own thread and one
 * that runs an event-driven task, and the wait for loose threads at program exit. Small services
 * expose atomic flags with which a test holds a tick open, makes it fail or sees how far it got.
 * Tests poll those flags with a time limit instead of relying on exact timing; fixed sleeps serve
 * to show that something does not happen. The service classes stop themselves in their
 * destructors, while the members their threads use still exist.
 */
#include "ostrel/service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_lines.h"

using namespace ostrel;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// A tick that can be held open by the test and can be told to fail.
class Ticker : public ThreadService {
 public:
  explicit Ticker(double interval) : ThreadService("Ticker", interval) {}
  // The gate is opened first: a tick still held by release = false would keep stop_and_wait()
  // waiting. The stop has to be here and not in the base class, because the worker calls tick()
  // and uses the members below.
  ~Ticker() override {
    release = true;
    stop_and_wait();
  }
  std::atomic<int> ticks{0};
  std::atomic<bool> in_tick{false};
  std::atomic<bool> release{true};
  std::atomic<bool> fail_next{false};

 protected:
  // ticks goes up and in_tick is cleared before the throw, so a failed tick is counted like any
  // other. exchange(false) uses up the request, and the next tick succeeds again.
  void tick() override {
    in_tick = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++ticks;
    in_tick = false;
    if (fail_next.exchange(false)) throw std::runtime_error("router gone");
  }
};

}  // namespace

TEST(ThreadService, FirstTickAtOnceStartTwiceIsOneThreadAndStopEndsIt) {
  Ticker t(3600);
  EXPECT_EQ(&t.start(), &t);
  t.start();
  ASSERT_TRUE(wait_until([&] { return t.ticks == 1; }));
  // Time for a second worker to show itself. With an interval of an hour, another tick could not
  // come from the timer.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.ticks, 1) << "one worker, long interval";
  EXPECT_TRUE(t.running());
  t.stop();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.ticks, 1);
}

TEST(ThreadService, TriggersDuringATickCoalesceIntoOneExtraTick) {
  Ticker t(3600);
  t.release = false;
  t.start();
  // The triggers must arrive while the first tick is held open; sent earlier, they would test
  // something else.
  ASSERT_TRUE(wait_until([&] { return t.in_tick.load(); }));
  t.trigger();
  t.trigger();
  t.trigger();
  t.release = true;
  ASSERT_TRUE(wait_until([&] { return t.ticks == 2; }));
  // Three triggers must give one extra tick, so the count has to stay at 2 after it was reached.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.ticks, 2);
  t.trigger();  // during the pause: the next tick runs at once
  ASSERT_TRUE(wait_until([&] { return t.ticks == 3; }));
  t.stop();
}

TEST(ThreadService, StopDuringATickWaitsAtMostTheLimitAndNoTickFollows) {
  Ticker t(0.01);
  t.release = false;
  t.start();
  ASSERT_TRUE(wait_until([&] { return t.in_tick.load(); }));
  auto begin = std::chrono::steady_clock::now();
  // The tick is held open, so stop() can return only by running into its limit of 0.2 s. The 2 s
  // allowed below leave room for a slow machine.
  t.stop(0.2);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(t.running()) << "the tick is never interrupted";
  t.start();  // still finishing: does nothing
  t.release = true;
  ASSERT_TRUE(wait_until([&] { return !t.running(); }));
  // With an interval of 10 ms a lost stop request would soon have produced a second tick; the
  // start() during the wind-down must not cancel the request either.
  EXPECT_EQ(t.ticks, 1);
  // A stopped service starts again with a tick at once.
  t.start();
  ASSERT_TRUE(wait_until([&] { return t.ticks >= 2; }));
  t.stop();
}

TEST(ThreadService, FailedTickIsKeptInLastErrorUntilASuccessfulOne) {
  Ticker t(3600);
  EXPECT_FALSE(t.last_error().has_value());
  t.fail_next = true;
  t.start();
  ASSERT_TRUE(wait_until([&] { return t.last_error().has_value(); }));
  EXPECT_EQ(*t.last_error(), "router gone");
  EXPECT_TRUE(t.running()) << "a failing tick never ends the service";
  t.trigger();
  // The count alone is not enough: it rises inside tick(), before the service can know that the
  // tick succeeded and clear the error.
  ASSERT_TRUE(wait_until([&] { return t.ticks == 2 && !t.last_error(); }));
  t.stop();
  Ticker never(1);
  auto begin = std::chrono::steady_clock::now();
  never.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

namespace {

// Waits on a socket read and a long timer; a cancellation must end both.
class Listener : public AsyncService {
 public:
  Listener() : AsyncService("Listener") {}
  ~Listener() override { stop_and_wait(); }
  quint16 port = 0;
  std::atomic<bool> worker_result_delivered{false};
  std::atomic<bool> cancelled_seen{false};
  std::atomic<bool> finish_early{false};
  std::atomic<bool> throw_in_main{false};

 protected:
  // main() only sets things up and returns; the task lives on until it is finished or cancelled.
  // The server is a child of the task, so its socket closes with it. Port 0 lets the system
  // choose, and the number is kept for the test and for a later start.
  void main(AsyncTask& task) override {
    if (throw_in_main) throw std::runtime_error("no network");
    auto* server = new QTcpServer(&task);
    server->listen(QHostAddress::LocalHost, port);
    port = server->serverPort();
    QObject::connect(&task, &AsyncTask::cancelling, [this] { cancelled_seen = true; });
    task.after(3600, [] {});
    task.run_in_worker([] {
      std::this_thread::sleep_for(300ms);
      return 42;
    },
                       [this](int v) { worker_result_delivered = (v == 42); });
    // Ends the task after 50 ms, while the worker still sleeps its 300 ms.
    if (finish_early) task.after(0.05, [&task] { task.finish(); });
  }
};

}  // namespace

namespace {
// Fails with whatever `failure` says (nothing: succeeds), as fast as it is let.
class RepeatingFailure : public ThreadService {
 public:
  RepeatingFailure() : ThreadService("RepeatingFailure", 0.001) {}
  ~RepeatingFailure() override { stop_and_wait(); }
  std::atomic<int> ticks{0};
  // Guards failure, a string that the test changes while the worker reads it.
  std::mutex mutex;
  std::string failure;

 protected:
  void tick() override {
    ++ticks;
    std::lock_guard lock(mutex);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
};
}  // namespace

// A failure that repeats every tick (a broken file waiting to be fixed) is
// logged once, not once per tick: thousands of lines a second would rotate
// everything else out of the log.
TEST(ThreadService, ARepeatedFailureIsLoggedOncePerChange) {
  veltra::testing::LogLines log;
  RepeatingFailure s;
  s.failure = "ports file broken";
  s.start();
  auto errors_with = [&](const std::string& text) {
    int n = 0;
    for (const auto& line : log.lines())
      if (line.rfind("ERROR ", 0) == 0 && line.find(text) != std::string::npos) ++n;
    return n;
  };
  // More than 50 failed ticks must have left a single line in the log.
  ASSERT_TRUE(wait_until([&] { return s.ticks > 50; }));
  EXPECT_EQ(errors_with("RepeatingFailure: ports file broken"), 1);
  {
    std::lock_guard lock(s.mutex);
    s.failure = "router gone";
  }
  ASSERT_TRUE(wait_until([&] { return errors_with("RepeatingFailure: router gone") == 1; }));
  {
    std::lock_guard lock(s.mutex);
    s.failure.clear();
  }
  ASSERT_TRUE(wait_until([&] { return log.contains("RepeatingFailure: vuelve a funcionar"); }));
  int seen = s.ticks;
  // Twenty further good ticks, so that a late or repeated error line would be in the log before
  // the counts are taken.
  ASSERT_TRUE(wait_until([&] { return s.ticks > seen + 20; }));
  s.stop();
  EXPECT_EQ(errors_with("ports file broken"), 1);
  EXPECT_EQ(errors_with("router gone"), 1);
}

TEST(AsyncService, StartRunsTheTaskAndStopCancelsEveryWaitPromptly) {
  Listener s;
  EXPECT_EQ(&s.start(), &s);
  EXPECT_TRUE(s.running());
  s.start();  // no second thread
  ASSERT_TRUE(wait_until([&] { return s.port != 0; }));
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, s.port);
  EXPECT_TRUE(probe.waitForConnected(5000)) << "the task's server accepts in its own loop";
  auto begin = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(s.cancelled_seen);
  // Longer than the worker's 300 ms, so its result would have arrived by now if it were still
  // delivered.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(s.worker_result_delivered) << "results of a cancelled task are dropped";
  // The listening socket went with the task.
  QTcpSocket again;
  again.connectToHost(QHostAddress::LocalHost, s.port);
  EXPECT_FALSE(again.waitForConnected(1000));
}

TEST(AsyncService, RestartsWithAFreshTaskAndEndsWhenMainFinishesOrFails) {
  Listener s;
  s.finish_early = true;
  s.start();
  ASSERT_TRUE(wait_until([&] { return !s.running(); }));
  s.finish_early = false;
  s.start();
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(wait_until([&] { return s.worker_result_delivered.load(); }));
  s.stop();
  s.throw_in_main = true;
  s.start();
  // Unlike a failing tick, an exception from main() ends the service.
  ASSERT_TRUE(wait_until([&] { return !s.running(); }));
  Listener never;
  never.stop();
  EXPECT_FALSE(never.running());
}

// The way out of a program waits for the threads nobody else waits for, and
// only calls them gone once they are joined and what they held is let go.
TEST(BackgroundThreads, TheWayOutWaitsForThemJoinsThemAndTheirCapturesAreGone) {
  std::atomic<bool> go{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // Moving the pointer in makes the closure its sole owner, so watch expires when the closure is
  // destroyed and not merely when its body returns.
  start_background_thread([&go, held = std::move(held)] {
    while (!go) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(wait_for_background_threads(0.05)) << "a thread still in its body counted as ended";
  EXPECT_FALSE(watch.expired());
  go = true;
  ASSERT_TRUE(wait_for_background_threads(10));
  EXPECT_TRUE(watch.expired()) << "the thread's captures outlived it";
  EXPECT_TRUE(wait_for_background_threads(0)) << "nothing left to wait for";
}
