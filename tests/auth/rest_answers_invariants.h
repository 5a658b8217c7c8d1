#pragma once
// What must hold for any answer the backend (or whatever answers in its
// place) sends to the REST client: status line, headers and body come from the
// input, byte for byte, over a loopback socket, to a real request of one of
// the client's operations (the first byte picks which). Whatever arrives:
// - only AuthError (or DeviceConflict) reaches the caller;
// - no redirect is followed: every request goes to the operation's own path
//   (or the refresh path of the 401 retry), never where a Location points;
// - a 3xx answer is never a success (no sign-in, no record);
// - the password and the refresh token never appear in a message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_client.h"
#include "base/files.h"

namespace veltra::testing {

class RestAnswerFuzzBed {
 public:
  explicit RestAnswerFuzzBed(const std::filesystem::path& root) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
    auto ini = root / "config.ini";
    veltra::write_file_atomic(ini, "[backend]\nbase_url = http://127.0.0.1:" + std::to_string(port_) +
                                       "\ntimeout = 1\nverify_ssl = false\n");
    config_ = std::make_unique<Config>(ini);
    signed_in_ = std::make_unique<AuthClient>(*config_);
    set_answer(http_answer(200, R"({"token": "T0", "refresh": ")" + std::string(REFRESH) + R"("})"));
    signed_in_->login("ana@example.com", PASSWORD);
  }
  ~RestAnswerFuzzBed() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    server_.join();
  }
  RestAnswerFuzzBed(const RestAnswerFuzzBed&) = delete;
  RestAnswerFuzzBed& operator=(const RestAnswerFuzzBed&) = delete;

  static constexpr int MUTATIONS = 400;  // each is a real request over loopback
  static constexpr const char* PASSWORD = "clave-fuzz-9f3k";
  static constexpr const char* REFRESH = "refresco-fuzz-7q2m";

  static std::vector<std::string> tokens() {
    return {"HTTP/1.1 ", "HTTP/1.0 ", "200 OK", "302 Found", "307", "308", "401", "409", "500", "\r\n", "\r\n\r\n",
            "Location: ", "Location: http://127.0.0.1:1/robado", "Location: /otra/", "Content-Length: ",
            "Transfer-Encoding: chunked\r\n", "Content-Type: application/json\r\n", "{", "}", "\"token\": \"x\"",
            "\"access\"", "\"refresh\"", "\"state\": \"ready\"", "\"code\": \"other_device\"", "\"device\": {}",
            "\"detail\"", "\"user\"", "\"services\": []", "null", "1e999", "\"\\ud800\"", std::string(1, '\0'),
            "\xff", "0\r\n\r\n"};
  }

  std::string violation(const std::string& input) {
    if (input.empty()) return {};
    const int op = static_cast<unsigned char>(input[0]) % 7;
    const std::string answer = input.substr(1);
    set_answer(answer);
    std::string message;
    bool succeeded = false;
    try {
      switch (op) {
        case 0: {
          AuthClient fresh(*config_);
          fresh.login("ana@example.com", PASSWORD);
          break;
        }
        case 1: signed_in_->fetch_provisioning("equipo-fuzz", 51820); break;
        case 2:
          signed_in_->register_device(Json{{"device_id", "equipo-fuzz"}, {"listen_port", 51820}}, true);
          break;
        case 3: signed_in_->relay_enable("cHViLWtleS1hYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE="); break;
        case 4: signed_in_->me(); break;
        case 5: signed_in_->refresh(); break;
        default: signed_in_->unregister_device("equipo-fuzz"); break;
      }
      succeeded = true;
    } catch (const AuthError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      return std::string("not an AuthError: ") + e.what();
    } catch (...) {
      return "not an AuthError";
    }
    for (const auto& path : take_paths()) {
      if (path.find("robado") != std::string::npos || path.rfind("/otra/", 0) == 0)
        return "a redirect was followed to " + path;
    }
    if (message.find(PASSWORD) != std::string::npos && answer.find(PASSWORD) == std::string::npos)
      return "the password in a message";
    if (message.find(REFRESH) != std::string::npos && answer.find(REFRESH) == std::string::npos)
      return "the refresh token in a message";
    // me() and refresh() answer "nothing" instead of failing; the others must
    // not take a redirect for a success.
    if (succeeded && op != 4 && op != 5 && is_redirect(answer)) return "a 3xx answer taken for a success";
    if (!signed_in_->signed_in()) return "the signed-in client lost its token";
    return {};
  }

 private:
  static std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static bool is_redirect(const std::string& answer) {
    return (answer.rfind("HTTP/1.1 3", 0) == 0 || answer.rfind("HTTP/1.0 3", 0) == 0) && answer.size() > 12 &&
           answer[10] >= '0' && answer[10] <= '9' && answer[11] >= '0' && answer[11] <= '9' && answer[12] == ' ';
  }
  void set_answer(const std::string& answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    paths_.clear();
  }
  std::vector<std::string> take_paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  // One connection at a time: read the request's head (and body), note its
  // path, send the answer's bytes as they are, close.
  void serve() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      size_t head_end = std::string::npos;
      while (head_end == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        head_end = request.find("\r\n\r\n");
      }
      if (head_end != std::string::npos) {
        size_t length = 0;
        auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
        while (request.size() < head_end + 4 + length) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::string answer;
        {
          std::lock_guard lock(mutex_);
          size_t sp = request.find(' ');
          paths_.push_back(request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1));
          answer = answer_;
        }
        size_t sent = 0;
        while (sent < answer.size()) {
          ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  std::mutex mutex_;
  std::string answer_;
  std::vector<std::string> paths_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<AuthClient> signed_in_;
};

}  // namespace veltra::testing
