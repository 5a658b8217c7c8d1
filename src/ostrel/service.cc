#include "ostrel/service.h"
#include "ostrel/service_stop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include "base/interrupt.h"
#include "base/log.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace ostrel {

VELTRA_LOGGER(lc_service, "service")

namespace {
void name_this_thread(const std::string& name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

std::chrono::steady_clock::duration seconds_to_duration(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}
}  // namespace

// ---------------------------------------------------------------- ThreadService

ThreadService::ThreadService(std::string name, double interval) : name_(std::move(name)), interval_(interval) {}

ThreadService::~ThreadService() { stop_and_wait(); }

bool ThreadService::running() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

ThreadService& ThreadService::start() {
  std::lock_guard lock(mutex_);
  if (alive_) return *this;
  if (thread_.joinable()) thread_.join();  // the previous worker has ended
  stop_requested_ = false;
  alive_ = true;
  thread_ = std::thread([this] { worker(); });
  return *this;
}

void ThreadService::trigger() {
  std::lock_guard lock(mutex_);
  wake_requested_ = true;
  wake_cv_.notify_all();
}

void ThreadService::stop(double timeout) {
  std::unique_lock lock(mutex_);
  stop_requested_ = true;
  wake_requested_ = true;
  wake_cv_.notify_all();
  if (!thread_.joinable()) return;
  done_cv_.wait_for(lock, seconds_to_duration(timeout), [this] { return !alive_; });
  if (!alive_ && thread_.joinable()) {
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
  }
}

void ThreadService::stop_and_wait() {
  std::unique_lock lock(mutex_);
  stop_requested_ = true;
  wake_requested_ = true;
  wake_cv_.notify_all();
  std::thread t = std::move(thread_);
  lock.unlock();
  if (t.joinable()) t.join();
}

void ThreadService::run_forever() {
  start();
  while (running() && !veltra::interrupted()) {
    std::unique_lock lock(mutex_);
    done_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !alive_; });
  }
  stop();
}

std::optional<std::string> ThreadService::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void ThreadService::worker() {
  name_this_thread(name_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) break;
    }
    std::optional<std::string> error;
    try {
      tick();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::unique_lock lock(mutex_);
    // Once per change: a failure that repeats every tick (a broken file
    // waiting to be fixed) is not written again, and its end is.
    if (error && error != last_error_) {
      veltra::log_error(lc_service(), "%s: %s", name_, *error);
    } else if (error) {
      veltra::log_debug(lc_service(), "%s: %s", name_, *error);
    } else if (last_error_) {
      veltra::log_info(lc_service(), "%s: vuelve a funcionar", name_);
    }
    last_error_ = error;
    if (stop_requested_) break;
    wake_cv_.wait_for(lock, seconds_to_duration(interval_), [this] { return wake_requested_; });
    wake_requested_ = false;
  }
  std::lock_guard lock(mutex_);
  alive_ = false;
  done_cv_.notify_all();
}

// ---------------------------------------------------------------- AsyncTask

void AsyncTask::Mailbox::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (receiver) QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
}

AsyncTask::AsyncTask(QEventLoop* loop) : loop_(loop), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->receiver = this;
}

AsyncTask::~AsyncTask() {
  std::lock_guard lock(mailbox_->mutex);
  mailbox_->receiver = nullptr;
}

void AsyncTask::end_loop() {
  if (ended_) return;
  ended_ = true;
  if (loop_) loop_->quit();
}

void AsyncTask::finish() { end_loop(); }

void AsyncTask::fail(const std::string& error) {
  if (!ended_) error_ = error;
  end_loop();
}

void AsyncTask::after(double seconds, std::function<void()> fn) {
  QTimer::singleShot(static_cast<int>(seconds * 1000), this, [this, fn = std::move(fn)] {
    if (!ended_) fn();
  });
}

void AsyncTask::cancel() {
  mailbox_->post([this] {
    if (ended_) return;
    cancelled_ = true;
    Q_EMIT cancelling();
    end_loop();
  });
}

// ---------------------------------------------------------------- AsyncService

AsyncService::AsyncService(std::string name) : name_(std::move(name)) {}

AsyncService::~AsyncService() { stop_and_wait(); }

bool AsyncService::running() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

AsyncService& AsyncService::start() {
  std::unique_lock lock(mutex_);
  if (alive_) return *this;
  if (thread_.joinable()) thread_.join();
  started_ = false;
  alive_ = true;
  thread_ = std::thread([this] {
    name_this_thread(name_);
    run_task(false);
    std::lock_guard l(mutex_);
    alive_ = false;
    current_.reset();
    cv_.notify_all();
  });
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return started_ || !alive_; });
  return *this;
}

void AsyncService::run_task(bool watch_interrupt) {
  QEventLoop loop;
  auto* task = new AsyncTask(&loop);
  {
    std::lock_guard lock(mutex_);
    current_ = task->mailbox_;
    started_ = true;
    cv_.notify_all();
  }
  QTimer interrupt_watch;
  if (watch_interrupt) {
    QObject::connect(&interrupt_watch, &QTimer::timeout, task, [task] {
      if (veltra::interrupted()) task->cancel();
    });
    interrupt_watch.start(250);
  }
  bool ran = false;
  try {
    main(*task);
    ran = true;
  } catch (const std::exception& e) {
    task->error_ = e.what();
  } catch (...) {
    task->error_ = "unknown error";
  }
  if (ran && !task->ended_) loop.exec();
  interrupt_watch.stop();
  if (task->error_ && !task->cancelled_)
    veltra::log_error(lc_service(), "%s termino con error: %s", name_, *task->error_);
  // Cancel whatever is left of the task: deleting it deletes its sockets and
  // timers; results of worker threads still running are dropped.
  delete task;
  {
    std::lock_guard lock(mutex_);
    current_.reset();
  }
  // Deliver the deferred deletions of the task's objects before the loop goes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void AsyncService::stop(double timeout) {
  std::unique_lock lock(mutex_);
  if (current_) {
    auto mailbox = current_;
    lock.unlock();
    mailbox->post([mailbox] {
      if (mailbox->receiver) mailbox->receiver->cancel();
    });
    lock.lock();
  }
  if (!thread_.joinable()) return;
  cv_.wait_for(lock, seconds_to_duration(timeout), [this] { return !alive_; });
  if (!alive_ && thread_.joinable()) {
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
  }
}

void AsyncService::stop_and_wait() {
  stop(0);
  std::unique_lock lock(mutex_);
  std::thread t = std::move(thread_);
  lock.unlock();
  if (t.joinable()) t.join();
}

void AsyncService::run_forever() { run_task(true); }

// ---------------------------------------------------------------- stopping together

std::vector<std::string> stop_together(const std::vector<StopTarget>& targets, double bound) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + seconds_to_duration(bound);
  auto stop_one = [](const StopTarget& t, double timeout) {
    try {
      t.stop(timeout);
    } catch (const std::exception& e) {
      veltra::log_warning(lc_service(), "al parar %s: %s", t.name, e.what());
    }
  };
  for (const auto& t : targets)
    if (t.stop) stop_one(t, 0);
  std::vector<std::string> left;
  for (const auto& t : targets) {
    if (!t.stop) continue;
    double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    stop_one(t, std::max(0.0, remaining));
    bool still = false;
    try {
      still = t.running();
    } catch (const std::exception&) {
    }
    if (still) left.push_back(t.name);
  }
  return left;
}

namespace {
// Threads started to outlive whoever started them (releases of services left
// behind, worker jobs whose result may be dropped). Each is joined once its
// body has returned, so that at the way out none is still half-way through
// its own exit while the process-wide clean-up (or a leak check) runs.
struct Tracked {
  std::thread thread;
  bool finished = false;
};
std::mutex g_threads_mutex;
std::condition_variable g_threads_changed;
// Never destroyed: a thread still running at a plain exit must not meet the
// destructor of a joinable std::thread.
std::list<Tracked>& tracked_threads() {
  static auto* threads = new std::list<Tracked>;
  return *threads;
}
int g_pending_releases = 0;  // guarded by g_threads_mutex

// Joins the threads whose body has returned. Called with g_threads_mutex held;
// such a thread has only its own exit left, which needs no lock.
void reap_finished_locked() {
  auto& threads = tracked_threads();
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->finished) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
}

bool all_finished_locked() {
  const auto& threads = tracked_threads();
  return std::all_of(threads.begin(), threads.end(), [](const Tracked& t) { return t.finished; });
}
}  // namespace

void start_background_thread(std::function<void()> body) {
  std::lock_guard lock(g_threads_mutex);
  reap_finished_locked();
  auto& threads = tracked_threads();
  auto slot = threads.emplace(threads.end());
  // The new thread waits for this lock before it can mark its slot, so the
  // slot holds its std::thread by then.
  slot->thread = std::thread([body = std::move(body), slot]() mutable {
    body();
    body = nullptr;  // what it captured is let go before it counts as finished
    std::lock_guard done(g_threads_mutex);
    slot->finished = true;
    g_threads_changed.notify_all();
  });
}

void release_in_background(std::shared_ptr<void> keep) {
  if (!keep) return;
  {
    std::lock_guard lock(g_threads_mutex);
    ++g_pending_releases;
  }
  start_background_thread([keep = std::move(keep)]() mutable {
    name_this_thread("release");
    keep.reset();
    std::lock_guard lock(g_threads_mutex);
    --g_pending_releases;
  });
}

int pending_releases() {
  std::lock_guard lock(g_threads_mutex);
  return g_pending_releases;
}

bool wait_for_background_threads(double seconds) {
  std::unique_lock lock(g_threads_mutex);
  if (!g_threads_changed.wait_for(lock, seconds_to_duration(std::max(0.0, seconds)), all_finished_locked))
    return false;
  reap_finished_locked();
  return true;
}

int exit_after_releases(int code, double seconds) {
  if (wait_for_background_threads(seconds)) return code;
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace ostrel
