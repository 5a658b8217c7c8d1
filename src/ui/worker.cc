/*
 * Runs slow calls on threads of their own and reports each outcome, exceptions included, as a
 * signal. A Worker enters a process-wide set when it is built and leaves it when destroyed, so the
 * closing application can find the jobs it must wait for. registry_mutex guards that set.
 */
#include "ui/worker.h"

#include <mutex>
#include <set>

#include "auth/auth_client.h"
#include "i18n.h"

namespace veltra::ui {

namespace {
std::mutex registry_mutex;
std::set<Worker*>& registry() {
  static std::set<Worker*> workers;
  return workers;
}
}  // namespace

Worker::Worker() {
  connect(this, &QThread::finished, this, &QObject::deleteLater);
  std::lock_guard lock(registry_mutex);
  registry().insert(this);
}

Worker::~Worker() {
  std::lock_guard lock(registry_mutex);
  registry().erase(this);
}

void Worker::run() { work(); }

void wait_for_workers(unsigned long ms) {
  std::set<Worker*> running;
  {
    // Copied under the lock but waited for outside it, so a long job does not block code that
    // needs the mutex.
    std::lock_guard lock(registry_mutex);
    running = registry();
  }
  // Only the GUI thread deletes workers (deleteLater), and it is here.
  for (Worker* w : running) w->wait(ms);
}

int worker_count() {
  std::lock_guard lock(registry_mutex);
  return static_cast<int>(registry().size());
}

void AuthWorker::work() {
  try {
    Json result = call_();
    Q_EMIT success(result);
  } catch (const AuthError& e) {
    Q_EMIT failure(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    Q_EMIT failure(QString::fromStdString(t("login.unexpected", {{"error", e.what()}})));
  } catch (...) {
    Q_EMIT failure(QString::fromStdString(t("login.unexpected", {{"error", "?"}})));
  }
}

void Task::work() {
  Json result;
  try {
    result = call_();
  } catch (...) {
    result = nullptr;
  }
  Q_EMIT done(result);
}

}  // namespace veltra::ui
