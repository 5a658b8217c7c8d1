/*
 * Tunes glibc's malloc and trims its heap, either when a caller polls a deadline shared by all
 * threads or from a Qt timer.
 */
#include "base/lean_memory.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#define VELTRA_GLIBC_MALLOC 1
#endif

namespace veltra {

#ifdef VELTRA_GLIBC_MALLOC
void lean_malloc() {
  mallopt(M_ARENA_MAX, 1);
  // Setting it also keeps glibc from moving it (and the trim threshold) up.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}
void trim_heap() { malloc_trim(0); }
#else
void lean_malloc() {}
void trim_heap() {}
#endif

void trim_heap_when_due(int first_after_s, int every_s) {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::optional<Clock::time_point> due;
  std::lock_guard lock(mutex);
  Clock::time_point now = Clock::now();
  if (!due) {
    // With 30 and 600, a first call at 0 s only sets the deadline; one at 31 s trims and moves it
    // to 631 s.
    due = now + std::chrono::seconds(first_after_s);
    return;
  }
  if (now < *due) return;
  trim_heap();
  due = now + std::chrono::seconds(every_s);
}

void keep_heap_trimmed(int first_after_s, int every_s) {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, timer, [timer, every_s] {
    trim_heap();
    // Replaces the first delay of this repeating timer; at least 1 s, as 0 would fire on every
    // loop pass.
    timer->setInterval(std::max(1, every_s) * 1000);
  });
  timer->start(std::max(1, first_after_s) * 1000);
}

}  // namespace veltra
