#pragma once
// Stopping several services within one bound, as the agent does when it
// steps aside or ends: none may hold the others, or the caller, for longer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

// One service as stop_together() sees it.
struct StopTarget {
  std::string name;                          // "RelayService", for the log lines
  std::function<void(double timeout)> stop;  // asks it to stop, waits at most `timeout` s
  std::function<bool()> running;
};

template <typename Service>
StopTarget stop_target(const std::string& name, const std::shared_ptr<Service>& service) {
  if (!service) return {name, nullptr, nullptr};
  return {name, [service](double timeout) { service->stop(timeout); }, [service] { return service->running(); }};
}

// Stops several services within `bound` seconds in all: every one is asked at
// once (so that they wind down side by side), then each is waited for, in the
// given order, with what is left of the bound. A failure while stopping one is
// logged as "al parar %s: %s" and keeps no other from stopping. Returns the
// names of those still running when the bound is over.
std::vector<std::string> stop_together(const std::vector<StopTarget>& targets, double bound);

// Lets go of `keep` without waiting for it: it is released on a thread of its
// own. For services that overran their stop: their destructors wait for their
// threads, and what those threads use must outlive them, but whoever asked
// for the stop may not be held up by it.
void release_in_background(std::shared_ptr<void> keep);

// How many of those releases are still waiting for their services to end.
int pending_releases();

// Waits at most `seconds` for every thread started by release_in_background()
// or start_background_thread() to end, and joins them; true when none is left.
bool wait_for_background_threads(double seconds);

// Runs `body` on a thread of its own that nobody waits for, except the way out
// of the program (exit_after_releases), which does not leave it half-way.
void start_background_thread(std::function<void()> body);

// The way out of a program that may have left services or worker threads
// behind: waits a little for them, then returns `code` when none is left. A
// thread still running would meet the process-wide clean-up (libcrypto's
// locks, Qt's statics) half-way, so otherwise the process ends here, without
// that clean-up, after flushing its output.
int exit_after_releases(int code, double seconds = 5.0);

}  // namespace ostrel
