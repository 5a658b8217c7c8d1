#pragma once
// A stand-in for the ports service: counts its ticks, so a test can see
// trigger() wake it.

#include <atomic>

#include "ostrel/service.h"

namespace ostrel::testing {

struct CountingService : ThreadService {
  CountingService() : ThreadService("counting", 3600) {}
  ~CountingService() override { stop_and_wait(); }
  void tick() override { ++ticks; }
  std::atomic<int> ticks{0};
};

}  // namespace ostrel::testing
