#pragma once
// The two life cycles of the agent's long-running jobs.
//
// ThreadService: a worker thread calling tick() every `interval` seconds; can
// be woken early (trigger) and stopped (stop). Used by the ports service, the
// relay watchdog and their kin.
//
// AsyncService: a worker thread owning a Qt event loop on which one main task
// runs until it finishes or stop() cancels it (the notify service). The main
// task is written as Qt objects (sockets, timers) parented to the AsyncTask:
// cancelling the task deletes them, which ends every wait at once.
//
// Subclasses must call stop_and_wait() in their own destructor when tick() or
// main() use the subclass's members: by the time the base destructor runs, the
// subclass part is gone.

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/service_stop.h"

class QEventLoop;

namespace ostrel {

class ThreadService {
 public:
  static constexpr double DEFAULT_INTERVAL = 60.0;

  // `name` names the thread and the log lines ("UpnpService", "RelayService", ...).
  explicit ThreadService(std::string name, double interval = DEFAULT_INTERVAL);
  virtual ~ThreadService();
  ThreadService(const ThreadService&) = delete;
  ThreadService& operator=(const ThreadService&) = delete;

  const std::string& name() const { return name_; }
  double interval() const { return interval_; }
  bool running() const;
  ThreadService& start();
  void trigger();
  // Asks the worker to end and waits at most `timeout` seconds for it.
  void stop(double timeout = 10.0);
  // Console mode: start, block (waking every second to notice an interrupt)
  // until interrupted or the worker ends, then stop.
  void run_forever();
  // The failure of the latest tick. A failure is logged at error level when
  // its text differs from the previous tick's; a repeat goes to debug, and
  // the first success after a failure is logged once.
  std::optional<std::string> last_error() const;

 protected:
  virtual void tick() = 0;
  // Stops and waits for the worker without a time limit (destructors).
  void stop_and_wait();

 private:
  void worker();

  const std::string name_;
  const double interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;
  std::condition_variable done_cv_;
  bool stop_requested_ = false;
  bool wake_requested_ = false;
  bool alive_ = false;
  std::thread thread_;
  std::optional<std::string> last_error_;
};

class AsyncService;

// The running main task of an AsyncService; lives in the service's thread.
class AsyncTask : public QObject {
  Q_OBJECT
 public:
  explicit AsyncTask(QEventLoop* loop);
  ~AsyncTask() override;

  // The main task has ended normally.
  void finish();
  // The main task has ended with a failure (logged by the service).
  void fail(const std::string& error);
  bool cancelled() const { return cancelled_; }

  // Runs `job` on a worker thread of its own; `done` is then called in the
  // task's thread with the result, unless the task has ended meanwhile (the
  // result is then dropped). `job` must not touch the task's objects.
  template <typename Job, typename Done>
  void run_in_worker(Job job, Done done) {
    auto mailbox = mailbox_;
    start_background_thread([mailbox, job = std::move(job), done = std::move(done)]() mutable {
      using R = decltype(job());
      if constexpr (std::is_void_v<R>) {
        job();
        mailbox->post([done = std::move(done)]() mutable { done(); });
      } else {
        auto result = std::make_shared<R>(job());
        mailbox->post([done = std::move(done), result]() mutable { done(std::move(*result)); });
      }
    });
  }

  // Calls `fn` in the task's thread after `seconds`, unless the task has ended.
  void after(double seconds, std::function<void()> fn);

  // Posts `fn` to the task's thread from any thread (dropped once the task ended).
  void post(std::function<void()> fn) { mailbox_->post(std::move(fn)); }

  // Requests cancellation from any thread.
  void cancel();

 Q_SIGNALS:
  // Emitted in the task's thread when the task is being cancelled.
  void cancelling();

 private:
  friend class AsyncService;
  struct Mailbox {
    std::mutex mutex;
    AsyncTask* receiver = nullptr;
    void post(std::function<void()> fn);
  };
  void end_loop();

  QEventLoop* loop_;
  std::shared_ptr<Mailbox> mailbox_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::optional<std::string> error_;
};

class AsyncService {
 public:
  explicit AsyncService(std::string name);
  virtual ~AsyncService();
  AsyncService(const AsyncService&) = delete;
  AsyncService& operator=(const AsyncService&) = delete;

  const std::string& name() const { return name_; }
  bool running() const;
  // Starts the worker thread and waits at most 5 s for its loop and task to exist.
  AsyncService& start();
  // Cancels the main task and waits at most `timeout` seconds for the thread to end.
  void stop(double timeout = 10.0);
  // Console mode: runs the main task on a fresh loop in the calling thread until
  // it ends or an interrupt (SIGINT/SIGTERM flag) arrives.
  void run_forever();

 protected:
  // Begins the main task in the loop's thread; call task.finish() or
  // task.fail() when it is over. A throw here is a failure of the task.
  virtual void main(AsyncTask& task) = 0;
  void stop_and_wait();

 private:
  void run_task(bool watch_interrupt);

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  bool alive_ = false;
  bool started_ = false;
  std::shared_ptr<AsyncTask::Mailbox> current_;
};

}  // namespace ostrel
