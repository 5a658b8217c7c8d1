/*
 * Answers HTTP requests on a loopback port from one background thread. The constructor binds,
 * listens and starts the thread; serve() accepts a connection, and handle() reads one request,
 * records it, asks the handler and sends the answer before the next connection is accepted. The
 * handler and the recorded requests are shared with the test's thread under mutex_. The polls wait
 * at most 100 ms, so the thread notices stop_ without being woken.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace veltra::testing {

namespace {

int bind_loopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one; getsockname below reads which one
  // it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

HttpStub::HttpStub(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bind_loopback(&port_);
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  thread_ = std::thread([this] { serve(); });
}

HttpStub::~HttpStub() {
  stop_ = true;
  // Joined before listen_fd_ is closed, because serve() polls that descriptor until it sees stop_.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void HttpStub::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpStub::closed_port() {
  int port = 0;
  int fd = bind_loopback(&port);
  ::close(fd);
  return port;
}

void HttpStub::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpStub::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  // Read until the headers and the announced body are complete (or 5 s pass).
  for (int waited = 0; waited < 50 && !stop_;) {
    // The 4 bytes are the blank line's "\r\n\r\n": headers ending at 50 with a body of 10 need 64
    // bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      // Only silent polls count, so a slow client that keeps sending is not cut off after 5 s.
      ++waited;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      // Searches all data so far, since the terminator may be split between two reads.
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = lower(data.substr(0, header_end));
        auto pos = head.find("\r\ncontent-length:");
        // 17 is the length of the searched text, line break and colon included; stoul skips the
        // space before the number.
        if (pos != std::string::npos) content_length = std::stoul(head.substr(pos + 17));
      }
    }
  }
  if (header_end == std::string::npos) return;

  StubRequest req;
  std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // "GET /a?b=1 HTTP/1.1" has its spaces at 3 and 10, so the target is the 6 characters from 4,
  // "/a?b=1".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // head was cut before the final "\r\n\r\n", so its last header has no line end of its own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A header sent twice keeps its last value.
      req.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  req.body = data.substr(header_end + 4, content_length);

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    // Copied so that it runs without the lock: a handler that calls requests() or set_handler()
    // would otherwise deadlock on mutex_.
    handler = handler_;
  }
  StubResponse res = handler ? handler(req) : StubResponse{};
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                    "\r\nContent-Type: " + res.content_type +
                    "\r\nContent-Length: " + std::to_string(res.body.size());
  for (const auto& [name, value] : res.headers) out += "\r\n" + name + ": " + value;
  out += "\r\nConnection: close\r\n\r\n" + res.body;
  size_t sent = 0;
  while (sent < out.size()) {
    // send may take only part of the answer; MSG_NOSIGNAL turns a client that has gone into an
    // error instead of a fatal SIGPIPE.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace veltra::testing
