#pragma once
// A context over a private data directory, an in-memory peer backend and a
// loopback HTTP stub playing the backend's notice views.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "fake_peer_backend.h"
#include "http_stub.h"
#include "ostrel/websocket/context.h"
#include "temp_dir.h"

namespace ostrel::testing {

using veltra::testing::HttpStub;
using veltra::testing::StubRequest;
using veltra::testing::StubResponse;

struct ChannelFixture : ::testing::Test {
  veltra::testing::TempDir dir;
  std::mutex views_mutex;
  std::map<std::string, StubResponse> views;  // path -> answer; default 200 "OK"
  HttpStub stub{[this](const StubRequest& r) {
    std::lock_guard lock(views_mutex);
    auto it = views.find(r.path);
    return it == views.end() ? StubResponse{200, "OK"} : it->second;
  }};
  std::shared_ptr<FakePeerBackend> backend;
  std::shared_ptr<NotifyContext> ctx;

  Json settings_data() {
    return {{"data_dir", dir.path().string()},
            {"device_id", "dev-1"},
            {"device_type", "Linux"},
            {"upnp_conf", (dir / "UPNP_conf.yaml").string()},
            {"backend", {{"url", stub.url()}}},
            {"wireguard", {{"backend", "native"}, {"configs_dir", (dir / "clients").string()}}}};
  }

  void SetUp() override { make_context(settings_data()); }

  void make_context(const Json& data) {
    std::filesystem::create_directories(dir / "clients");
    backend = std::make_shared<FakePeerBackend>(Settings(data).configs_dir());
    ctx = std::make_shared<NotifyContext>();
    ctx->settings = Settings(data, dir / "config.yaml");
    ctx->device_token = "device-token";
    ctx->email = "ana@example.com";
    ctx->ws_token = "ws";
    ctx->backend = backend;
    ctx->timings.post_timeout = 3;
  }

  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(views_mutex);
    views[path] = StubResponse{status, body};
  }

  std::vector<StubRequest> posts_to(const std::string& path) {
    std::vector<StubRequest> out;
    for (auto& r : stub.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

// Decodes an application/x-www-form-urlencoded body into ordered pairs.
inline std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  auto decode = [](std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') out += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += s[i];
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

}  // namespace ostrel::testing
