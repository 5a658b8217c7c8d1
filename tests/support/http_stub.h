#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: echo services, update
// endpoints, form receivers. Each request is answered by the handler (default:
// 200 with an empty body) and recorded. One connection at a time, closed after
// each answer; runs on its own thread until destroyed.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra::testing {

struct StubRequest {
  std::string method;
  std::string target;  // path plus query, as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct StubResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // Further headers ("Location" of a redirect, say).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class HttpStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  explicit HttpStub(Handler handler = {});
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  void set_handler(Handler handler);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<StubRequest> requests() const;

  // A loopback port on which nothing listens (connections are refused).
  static int closed_port();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<StubRequest> requests_;
  std::thread thread_;
};

}  // namespace veltra::testing
