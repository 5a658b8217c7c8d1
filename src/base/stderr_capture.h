#pragma once
// Standard error belongs to this program's own log lines. Some libraries
// print on it by themselves; their output is caught with capture_stderr.

#include <functional>
#include <string>

namespace veltra {

// Runs `fn` with the process's standard error sent to a temporary file and
// returns what was written there. This program's own log lines still reach
// the real standard error meanwhile, from any thread. Captures from several
// threads take turns. A throw from `fn` passes through, with standard error
// restored.
std::string capture_stderr(const std::function<void()>& fn);

}  // namespace veltra
