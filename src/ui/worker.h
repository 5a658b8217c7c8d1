#pragma once
// Slow work of the windows (sign-in, session resume, verification calls) on a
// thread of its own, so that no window ever freezes.
//
// A worker object lives on the GUI thread and its signals reach receivers
// there, queued, and only receivers still alive: a window closed while its job
// runs never hears of it. The object deletes itself once the job has ended.
// wait_for_workers() lets the application end only after every running job
// has returned (each is bounded by the backend time-out).

#include <QString>
#include <QThread>
#include <functional>

#include "base/json.h"

namespace veltra::ui {

class Worker : public QThread {
  Q_OBJECT
 public:
  Worker();
  ~Worker() override;

 protected:
  void run() final;
  virtual void work() = 0;
};

// Waits for every worker still running, each for at most `ms` milliseconds.
void wait_for_workers(unsigned long ms);
// How many workers exist (running or not yet deleted).
int worker_count();

// A call to the backend that either succeeds with a value or fails with a
// message the user can read. An AuthError gives its own (translated)
// message; any other error the text of login.unexpected with its message.
class AuthWorker : public Worker {
  Q_OBJECT
 public:
  explicit AuthWorker(std::function<Json()> call) : call_(std::move(call)) {}

 Q_SIGNALS:
  void success(veltra::Json result);
  void failure(QString message);

 protected:
  void work() override;

 private:
  std::function<Json()> call_;
};

// A call whose failure needs no words: done(result), or done(null) when the
// call fails with any error.
class Task : public Worker {
  Q_OBJECT
 public:
  explicit Task(std::function<Json()> call) : call_(std::move(call)) {}

 Q_SIGNALS:
  void done(veltra::Json result);

 protected:
  void work() override;

 private:
  std::function<Json()> call_;
};

}  // namespace veltra::ui
