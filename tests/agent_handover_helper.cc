// Helper process for the hand-over tests.
//   agent_handover_helper agent <config.ini> <events file>
//     runs the background agent's loop with stand-in services that append
//     "start" / "stop" lines to the events file; exits with the loop's code.
//   agent_handover_helper app <data dir> [crash]
//     takes the run lock as the application would (by force) and holds it
//     until SIGTERM, then releases it; with "crash" it ends at once without
//     releasing, as a crashed application would.
#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent_service.h"
#include "base/interrupt.h"
#include "base/log.h"
#include "runlock.h"

namespace {

class MarkerServices : public veltra::AgentServices {
 public:
  explicit MarkerServices(std::string path) : path_(std::move(path)) {}
  void start(const veltra::Json& creds, std::function<void()>) override {
    append("start " + creds.value("email", ""));
    running_ = true;
  }
  void stop() override {
    if (running_) append("stop");
    running_ = false;
  }
  bool running() const override { return running_; }
  bool present() const override { return running_; }

 private:
  void append(const std::string& line) { std::ofstream(path_, std::ios::app) << line << "\n"; }
  std::string path_;
  bool running_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  veltra::setup_stderr_logging();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "agent" && argc == 4) {
    veltra::Config config{std::filesystem::path(argv[2])};
    std::string events = argv[3];
    // Shortened passes: 0.2 s while serving, 0.5 s while waiting for the lock.
    return veltra::HeadlessAgent::run(
        config, [&](const veltra::Config&) { return std::make_unique<MarkerServices>(events); }, {0.2, 0.5});
  }
  if (mode == "app" && argc >= 3) {
    veltra::RunLock lock(argv[2], veltra::RunLock::APP);
    if (!lock.acquire(true)) return 3;
    if (argc > 3 && std::string(argv[3]) == "crash") return 0;
    veltra::install_interrupt_handler();
    while (!veltra::interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.release();
    return 0;
  }
  std::cerr << "usage: agent_handover_helper agent <config.ini> <events> | app <data dir> [crash]\n";
  return 64;
}
