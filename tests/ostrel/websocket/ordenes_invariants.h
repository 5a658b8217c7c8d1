#pragma once
// What must hold for any frame the backend sends on the command channel: the
// dispatcher answers with a known result or skips the frame, keeps at most 50
// history entries, and nothing appears outside the clients folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_peer_backend.h"
#include "ostrel/websocket/ordenes.h"

namespace ostrel::testing {

class OrderFuzzBed {
 public:
  explicit OrderFuzzBed(const std::filesystem::path& root) : root_(root) {
    std::filesystem::create_directories(root_ / "clients");
    ctx_ = std::make_shared<NotifyContext>();
    // The notice views sit on a closed port: every post fails at once.
    ctx_->settings = Settings(Json{{"data_dir", root_.string()},
                                   {"device_id", "fuzz"},
                                   {"upnp_conf", (root_ / "UPNP_conf.yaml").string()},
                                   {"backend", {{"url", "http://127.0.0.1:1"}}},
                                   {"wireguard", {{"configs_dir", (root_ / "clients").string()}}}},
                              root_ / "config.yaml");
    backend_ = std::make_shared<FakePeerBackend>(root_ / "clients");
    ctx_->backend = backend_;
    ctx_->timings.post_timeout = 1;
    ctx_->on_relay_change = [](const Json&) {};
  }

  static constexpr int MUTATIONS = 3000;
  static std::vector<std::string> tokens() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "1e999", "-0", "\"name\"", "\"mode\"", "\"add\"",
            "\"port\"", "\"message\"", "../", "/", "\\", "\\u0000", "\\ud800", std::string(1, '\0'), "\xff",
            "\xc3"};
  }

  // Empty when the invariants hold, else what went wrong.
  std::string violation(const std::string& frame) {
    std::optional<std::string> result;
    try {
      result = handle_frame(*ctx_, frame);
    } catch (const std::exception& e) {
      return std::string("handle_frame threw: ") + e.what();
    }
    if (result && *result != "OK" && *result != "ERROR" && *result != "IGNORED") return "result " + *result;
    auto commands = ctx_->state_get("commands");
    if (commands && commands->size() > COMMANDS_KEPT) return "history longer than 50";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      auto rel = it->path().lexically_relative(root_).string();
      if (rel != "clients" && rel.rfind("clients/", 0) != 0) return "file outside the clients folder: " + rel;
    }
    // Keep the folder small between inputs.
    if (++runs_ % 64 == 0) {
      std::filesystem::remove_all(root_ / "clients", ec);
      std::filesystem::create_directories(root_ / "clients", ec);
      backend_ = std::make_shared<FakePeerBackend>(root_ / "clients");
      ctx_->backend = backend_;
    }
    return {};
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<NotifyContext> ctx_;
  std::shared_ptr<FakePeerBackend> backend_;
  int runs_ = 0;
};

}  // namespace ostrel::testing
