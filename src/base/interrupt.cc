/*
 * One process-wide flag, set by a signal or by code, stays set until it is cleared.
 */
#include "base/interrupt.h"

#include <atomic>
#include <csignal>

namespace veltra {

namespace {
// This type because a handler may interrupt any read or write.
volatile std::sig_atomic_t g_flag = 0;
extern "C" void on_signal(int) { g_flag = 1; }
}  // namespace

bool install_interrupt_handler() {
  bool ok = true;
  if (std::signal(SIGINT, on_signal) == SIG_ERR) ok = false;
  if (std::signal(SIGTERM, on_signal) == SIG_ERR) ok = false;
  return ok;
}

bool interrupted() { return g_flag != 0; }
void reset_interrupted() { g_flag = 0; }
void request_interrupt() { g_flag = 1; }

}  // namespace veltra
