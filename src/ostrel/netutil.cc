/*
 * Answers which addresses this machine has, locally and as seen from outside, and whether it has a
 * connection. The local address comes from the route towards the configured probe host, with the
 * host name's addresses as fallback; the public one comes from asking echo services in turn.
 * PublicAddressCache saves repeating that look-up: it reuses the last answer, or the last failure,
 * until it is too old or route_fingerprint changes.
 */
#include "ostrel/netutil.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <chrono>
#include <sstream>

#include "base/files.h"
#include "base/http.h"
#include "base/log.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif


namespace ostrel {

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t BAD_SOCKET = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
// The static initialiser runs WSAStartup once however many threads call this; it has to come
// before the first socket or getaddrinfo call.
void ensure_winsock() {
  static bool done = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)done;
}
#else
using socket_t = int;
constexpr socket_t BAD_SOCKET = -1;
void close_socket(socket_t s) { ::close(s); }
void ensure_winsock() {}
#endif

// Connecting a UDP socket sends nothing: the system only chooses a route and a source address,
// which getsockname then reads. An all-zero address counts as none. Every path after the look-up
// reaches freeaddrinfo.
std::optional<std::string> udp_route_address(const std::string& host, int port) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  socket_t s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s != BAD_SOCKET) {
    if (::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
      }
    }
    close_socket(s);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::vector<std::string> resolve_ipv4(const std::string& name) {
  ensure_winsock();
  addrinfo hints{};
  // Asking for IPv4 only is what makes the cast to sockaddr_in below valid. No socket type is
  // given, so the same address can be listed more than once.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) throw std::runtime_error(name + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {0};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.push_back(text);
  }
  freeaddrinfo(res);
  if (out.empty()) throw std::runtime_error(name + ": sin dirección IPv4");
  return out;
}

std::set<std::string> host_name_addresses() {
  std::string name = host_name();
  if (name.empty()) return {};
  try {
    auto list = resolve_ipv4(name);
    return {list.begin(), list.end()};
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> echo_urls(const Settings& settings, bool json_first) {
  auto services = settings.ip_echo_services();
  std::vector<std::string> out;
  // At most three services are used and their position sets the path: the first may be asked for
  // JSON, the second gets "/ip" and the third "/". get_public_ip relies on this order when it
  // parses answer 0 as JSON.
  for (size_t i = 0; i < services.size() && i < 3; ++i) {
    std::string base = services[i];
    while (!base.empty() && base.back() == '/') base.pop_back();
    out.push_back(base + (i == 1 ? "/ip" : (i == 0 && json_first) ? "/?format=json" : "/"));
  }
  return out;
}

std::optional<std::string> get_local_ip(const Settings& settings) {
  if (auto ip = udp_route_address(settings.probe_host(), settings.probe_port())) return ip;
  auto names = host_name_addresses();
  if (!names.empty()) return *names.begin();
  return std::nullopt;
}

std::set<std::string> local_addresses(const Settings& settings) {
  std::set<std::string> out;
  for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
    if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
    std::string text = a.toString().toStdString();
    if (!text.empty()) out.insert(text);
  }
  // The fallback must come before get_local_ip's address is added: the assignment replaces the
  // whole set, and that address would make it look filled.
  if (out.empty()) out = host_name_addresses();
  if (auto ip = get_local_ip(settings)) out.insert(*ip);
  return out;
}

std::optional<std::string> get_public_ip(double timeout, const Settings& settings) {
  veltra::HttpOptions opts;
  opts.timeout = timeout;
  auto urls = echo_urls(settings, true);
  for (size_t i = 0; i < urls.size(); ++i) {
    // The timeout applies to each request, not to the loop as a whole. A failed request or
    // unusable answer moves on to the next service.
    auto res = veltra::http_get(urls[i], opts);
    if (!res.ok()) continue;
    if (i == 0) {
      auto data = veltra::Json::parse(res.body, nullptr, false);
      if (data.is_discarded() || !data.is_object() || !data.contains("ip")) continue;
      std::string ip = veltra::trim(veltra::json_text(data["ip"]));
      if (is_ip_address(ip)) return ip;
      continue;
    }
    // A third party's answer becomes the Endpoint line of every client file:
    // only an address is taken (a line break would add lines of its own).
    std::string ip = veltra::trim(res.body);
    if (is_ip_address(ip)) return ip;
  }
  return std::nullopt;
}

std::string route_fingerprint(const Settings& settings) {
  std::string out;
#ifdef __linux__
  // Lines of the default routes: interface, destination 0, gateway, metric.
  if (auto table = veltra::read_file("/proc/net/route")) {
    std::istringstream lines(*table);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string iface, destination, gateway, flags, refcnt, use, metric;
      if (fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric && destination == "00000000")
        out += iface + " " + gateway + " " + metric + ";";
    }
  }
#endif
  return out + udp_route_address(settings.probe_host(), settings.probe_port()).value_or("-");
}

PublicAddressCache::PublicAddressCache(Lookup lookup, Route route, double keep, double retry, Clock clock)
    : lookup_(std::move(lookup)), route_(std::move(route)), keep_(keep), retry_(retry), clock_(std::move(clock)) {
  if (!clock_)
    clock_ = [] {
      // A steady clock, so that setting the system time neither expires an answer nor prolongs it.
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

// The lambdas hold their own copy of the settings, so the cache does not depend on the caller's
// object staying alive.
PublicAddressCache::PublicAddressCache(const Settings& settings)
    : PublicAddressCache([settings] { return get_public_ip(5.0, settings); },
                         [settings] { return route_fingerprint(settings); }) {}

std::optional<std::string> PublicAddressCache::get() {
  // Held through the look-up: a second caller waits and takes its answer.
  std::lock_guard lock(mutex_);
  // The route is read before the look-up and stored with its answer. If it changes meanwhile, the
  // next call sees a difference and looks up again.
  std::string route = route_();
  double age = clock_() - looked_up_at_;
  // A found address lasts keep_ and a failure retry_. With keep 600 and retry 30, an age of 60
  // still serves an address but repeats a failed look-up.
  if (have_ && route == route_at_lookup_ && age < (address_ ? keep_ : retry_)) return address_;
  address_ = lookup_();
  have_ = true;
  route_at_lookup_ = route;
  // The clock is read again so that the time spent on the look-up does not count towards the age.
  looked_up_at_ = clock_();
  return address_;
}

bool there_is_connection(double timeout, const Settings& settings) {
  QTcpSocket socket;
  socket.connectToHost(QString::fromStdString(settings.probe_host()), static_cast<quint16>(settings.probe_port()));
  bool ok = socket.waitForConnected(static_cast<int>(timeout * 1000));
  socket.abort();
  return ok;
}

bool is_ip_address(const std::string& text) {
  QHostAddress a;
  if (text.empty() || !a.setAddress(QString::fromStdString(text))) return false;
  // QHostAddress accepts scope ids and a few lax forms; insist on the plain text forms.
  return a.protocol() == QAbstractSocket::IPv4Protocol ? a.toString().toStdString() == text
                                                       : a.protocol() == QAbstractSocket::IPv6Protocol;
}

}  // namespace ostrel
