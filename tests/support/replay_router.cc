/*
 * Plays a home router for port-mapping tests, answering SSDP searches, HTTP description fetches,
 * SOAP mapping calls, and NAT-PMP and PCP datagrams as RouterQuirks dictates. The constructor
 * opens the sockets inside the given namespace, then starts one thread, where serve() polls them
 * and passes each readable one to its handler. Handlers log the requests they recognise in
 * requests_ and keep mappings in table_. Both are guarded by mutex_, since the test's threads read
 * them, as copies, while serving goes on. SSDP answers wait in pending_, which the serving thread
 * alone touches, so a configured delay does not hold up the other protocols.
 */
#include "replay_router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>

namespace veltra::testing {

namespace {

// Uses the steady clock, so a change of wall time moves neither the due times of SSDP answers nor
// the epoch sent to clients.
long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in inet_address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::string peer_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the kernel
// pick a free one. A socket belongs to the network namespace of the thread that creates it, so the
// constructor calls this within run_inside().
int bound_socket(int type, const std::string& ip, int port, bool reuse) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = inet_address(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first line whose name matches, ignoring case, wins; an absent header gives "". Only the
// first colon splits, so "ST: ssdp:all" yields "ssdp:all".
std::string header_of(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    // Lines are split at "\n", so the "\r" of each CRLF is still there and goes with the trailing
    // blanks. For a blank value npos + 1 wraps to 0, which erases from the start of an already
    // empty string.
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  }
  return {};
}

// `s` with each `from` replaced by its `to`, in table order.
std::string replaced(std::string s, std::initializer_list<std::pair<const char*, const char*>> table) {
  // The search resumes after the inserted text. Were it to resume at the match, turning "&" into
  // "&amp;" would find the new "&" again and never end.
  for (const auto& [from, to] : table)
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
      s.replace(at, std::strlen(from), to);
  return s;
}

// "&amp;" has to come last: "&amp;lt;" then decodes to the text "&lt;", not on to "<".
std::string xml_text_decoded(const std::string& s) {
  return replaced(s, {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}});
}

// "&" has to come first, or the "&" of a fresh "&lt;" would be encoded a second time. Quotes stay
// as they are because the result is used as element text, not in attributes.
std::string xml_text_encoded(const std::string& s) {
  return replaced(s, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}});
}

// The version at the end of a type ("...:WANIPConnection:2" -> 2).
int type_version(const std::string& type) { return std::atoi(type.c_str() + type.rfind(':') + 1); }

// The type without its version ("...:WANIPConnection:").
std::string type_stem(const std::string& type) { return type.substr(0, type.rfind(':') + 1); }

// These four helpers read and write big-endian fields, the network order of NAT-PMP and PCP. They
// do no bounds check, so callers compare the length first.
void put16(std::string& b, size_t at, unsigned v) {
  b[at] = static_cast<char>((v >> 8) & 0xff);
  b[at + 1] = static_cast<char>(v & 0xff);
}
void put32(std::string& b, size_t at, unsigned long v) {
  // The shift runs 24, 16, 8, 0, which puts the highest byte first.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
unsigned get16(const std::string& b, size_t at) {
  // Each byte goes through unsigned char so that one of 0x80 or above is not sign-extended into
  // the upper bits.
  return static_cast<unsigned>(static_cast<unsigned char>(b[at])) << 8 | static_cast<unsigned char>(b[at + 1]);
}
unsigned long get32(const std::string& b, size_t at) {
  return static_cast<unsigned long>(get16(b, at)) << 16 | get16(b, at + 2);
}

}  // namespace

std::string upnp_error_description(int code) {
  static const std::map<int, std::string> known = {
      {401, "Invalid Action"},
      {402, "Invalid Args"},
      {501, "Action Failed"},
      {606, "Action not authorized"},
      {713, "SpecifiedArrayIndexInvalid"},
      {714, "NoSuchEntryInArray"},
      {715, "WildCardNotPermittedInSrcIP"},
      {716, "WildCardNotPermittedInExtPort"},
      {718, "ConflictInMappingEntry"},
      {724, "SamePortValuesRequired"},
      {725, "OnlyPermanentLeasesSupported"},
      {726, "RemoteHostOnlySupportsWildcard"},
      {727, "ExternalPortOnlySupportsWildcard"},
      {728, "NoPortMapsAvailable"},
      {729, "ConflictWithOtherMechanisms"},
  };
  auto it = known.find(code);
  return it == known.end() ? "" : it->second;
}

// An SSDP answer waiting to be sent, with due_ms on the monotonic_ms() scale. The header only
// declares this type, so code that destroys pending_ has to stand below this definition.
struct ReplayRouter::Pending {
  long long due_ms;
  sockaddr_in to;
  std::string message;
};

// Failure does not throw: ok_ stays false and no thread runs, so a test has to check ok() first.
// Sockets keep the namespace they were created in, which lets the thread serve them without
// entering it.
ReplayRouter::ReplayRouter(const Netns& ns, std::string address, RouterQuirks quirks)
    : address_(std::move(address)), quirks_(std::move(quirks)), started_(monotonic_ms() / 1000) {
  ns.run_inside([&] {
    http_fd_ = bound_socket(SOCK_STREAM, address_, 0, true);
    if (http_fd_ >= 0 && ::listen(http_fd_, 16) == 0) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      // Port 0 was asked for, so the real one must be read back. If listen() fails, http_port_
      // stays 0 and the check of ok_ below catches it.
      http_port_ = ntohs(a.sin_port);
    }
    if (quirks_.answer_ssdp) {
      // Every router of the namespace gets every search (SO_REUSEADDR on a
      // multicast port); answers leave from the router's own address.
      ssdp_fd_ = bound_socket(SOCK_DGRAM, "0.0.0.0", 1900, true);
      ip_mreq group{};
      ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
      ::inet_pton(AF_INET, address_.c_str(), &group.imr_interface);
      // Without the group membership searches would not arrive, so a failed join is treated like a
      // failed bind: the descriptor becomes -1 and ok_ turns out false.
      if (ssdp_fd_ >= 0 && ::setsockopt(ssdp_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        ::close(ssdp_fd_);
        ssdp_fd_ = -1;
      }
      reply_fd_ = bound_socket(SOCK_DGRAM, address_, 0, false);
    }
    // One socket serves both protocols; on_pmp() tells them apart.
    if (quirks_.natpmp || quirks_.pcp) pmp_fd_ = bound_socket(SOCK_DGRAM, address_, 5351, true);
  });
  // Optional sockets count only when their quirk asks for them, so a router with SSDP off is still
  // ok without ssdp_fd_ and reply_fd_.
  ok_ = http_fd_ >= 0 && http_port_ > 0 && ::pipe2(wake_, O_CLOEXEC) == 0 &&
        (!quirks_.answer_ssdp || (ssdp_fd_ >= 0 && reply_fd_ >= 0)) &&
        (!(quirks_.natpmp || quirks_.pcp) || pmp_fd_ >= 0);
  // Started last, because serve() reads the descriptors and port set above without a lock.
  if (ok_) thread_ = std::thread([this] { serve(); });
}

// The order matters. stop_ is set before the byte is written, so the woken loop sees it; the join
// comes before the closes, so no descriptor vanishes while the thread still polls it.
ReplayRouter::~ReplayRouter() {
  stop_ = true;
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {ssdp_fd_, reply_fd_, http_fd_, pmp_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string ReplayRouter::description_url() const {
  return "http://" + address_ + ":" + std::to_string(http_port_) + "/rootDesc.xml";
}

// An internal_port of 0 means the same as the external one: holding 8080 with no fourth argument
// maps to 8080. An entry already under that port and protocol is replaced.
void ReplayRouter::hold(int external_port, const std::string& protocol, const std::string& client,
                        int internal_port) {
  std::lock_guard lock(mutex_);
  table_[{external_port, protocol}] = {client, internal_port ? internal_port : external_port, 0, "other host",
                                       "upnp"};
}

std::map<std::pair<int, std::string>, ReplayMapping> ReplayRouter::mappings() const {
  std::lock_guard lock(mutex_);
  return table_;
}

std::vector<ReplayRequest> ReplayRouter::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Filters the copy made by requests(), which takes mutex_ itself. Locking here as well would
// deadlock, as std::mutex is not recursive.
std::vector<ReplayRequest> ReplayRouter::requests(const std::string& action) const {
  std::vector<ReplayRequest> out;
  for (auto& r : requests())
    if (r.action == action) out.push_back(r);
  return out;
}

// Takes mutex_, so callers must not hold it; soap() and on_pmp() therefore record before they lock
// the table.
void ReplayRouter::record(ReplayRequest r) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(r));
}

void ReplayRouter::serve() {
  while (!stop_) {
    // The pipe's read end is in the set only to interrupt a poll() that may otherwise block
    // without limit.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {http_fd_, POLLIN, 0}};
    if (ssdp_fd_ >= 0) fds.push_back({ssdp_fd_, POLLIN, 0});
    if (pmp_fd_ >= 0) fds.push_back({pmp_fd_, POLLIN, 0});
    // -1 blocks until a descriptor is ready, which is right while no answer is pending.
    int timeout = -1;
    // Finds the shortest wait. With answers due in 300 and 120 ms the timeout goes from -1 to 300
    // to 120; an overdue answer makes it 0, so poll() returns at once.
    for (const auto& p : pending_)
      timeout = static_cast<int>(std::max(0LL, timeout < 0 ? p->due_ms - monotonic_ms()
                                                           : std::min<long long>(timeout, p->due_ms - monotonic_ms())));
    // A signal merely starts another round, whereas any other poll() error ends the thread.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop_) break;
    for (const auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      if (p.fd == http_fd_) on_http();
      if (p.fd == ssdp_fd_) on_ssdp();
      if (p.fd == pmp_fd_) on_pmp();
    }
    long long now = monotonic_ms();
    // Runs after the handlers, so an answer queued this round with no delay also leaves this
    // round. Sending through reply_fd_ gives it the router's own source address.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->due_ms > now) {
        ++it;
        continue;
      }
      ::sendto(reply_fd_, (*it)->message.data(), (*it)->message.size(), 0,
               reinterpret_cast<const sockaddr*>(&(*it)->to), sizeof(*it)->to);
      it = pending_.erase(it);
    }
  }
}

// Takes one datagram per call and only queues the answer; serve() sends it when due.
void ReplayRouter::on_ssdp() {
  char buf[1500];
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = ::recvfrom(ssdp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (n <= 0) return;
  std::string msg(buf, static_cast<size_t>(n));
  if (msg.rfind("M-SEARCH", 0) != 0) return;
  std::string st = header_of(msg, "ST");
  // Recorded before the target is checked, so tests also see searches that get no answer.
  record({peer_text(peer), "M-SEARCH", {{"ST", st}}});
  // A device answers for its own types, lower versions included, and for
  // the generic targets; the answer carries the target asked for.
  auto matches = [&](const std::string& type) {
    // A router of version 2 thus answers a search for version 1 or 2 but not 3. A target with no
    // number after the last colon counts as 0 and is turned down.
    return st.rfind(type_stem(type), 0) == 0 && type_version(st) >= 1 && type_version(st) <= type_version(type);
  };
  if (!(st == "ssdp:all" || st == "upnp:rootdevice" || matches(quirks_.device_type) ||
        matches(quirks_.service_type)))
    return;
  // The uuid ends in the HTTP port and has to stay equal to the UDN in the description that
  // on_http() serves, since both name the same device.
  std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                       "\r\nUSN: uuid:3d3cec3a-8cf0-11e0-98ee-" + std::to_string(http_port_) + "::" + st +
                       "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 replay/1.0\r\nLOCATION: " +
                       (quirks_.location.empty() ? description_url() : quirks_.location) + "\r\n\r\n";
  pending_.push_back(std::make_unique<Pending>(Pending{monotonic_ms() + quirks_.ssdp_delay_ms, peer, answer}));
}

// Handles one connection from accept to close on the serving thread, so other requests and due
// SSDP answers wait meanwhile.
void ReplayRouter::on_http() {
  int fd = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A client that sends nothing for two seconds makes recv() fail, which ends the read loop
  // instead of blocking the thread for good.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen);
  std::string data;
  char buf[4096];
  size_t body_at = std::string::npos;
  size_t want = 0;
  while (true) {
    // Searches everything received so far, so a blank line split across two reads is still found.
    if (body_at == std::string::npos && (body_at = data.find("\r\n\r\n")) != std::string::npos) {
      body_at += 4;
      // Without a Content-Length this is 0 and the request ends with its head. With a head of 200
      // bytes and a length of 350, reading stops once 550 bytes are there.
      want = std::strtoul(header_of(data.substr(0, body_at), "Content-Length").c_str(), nullptr, 10);
    }
    if (body_at != std::string::npos && data.size() >= body_at + want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // If the peer stopped before the blank line, what did arrive is all treated as head and the body
  // is empty.
  std::string head = body_at == std::string::npos ? data : data.substr(0, body_at);
  std::string body = body_at == std::string::npos ? "" : data.substr(body_at);
  std::string request_line = head.substr(0, head.find("\r\n"));
  int status = 200;
  std::string reply;
  if (request_line.rfind("GET ", 0) == 0) {
    // Cuts between the first two spaces: in "GET /rootDesc.xml HTTP/1.1" the second is at 17, so
    // 13 characters are taken from position 4.
    std::string path = request_line.substr(4, request_line.find(' ', 4) - 4);
    record({peer_text(peer), "GET " + path, {}});
    if (path != "/rootDesc.xml") {
      status = 404;
    } else {
      // The embedded devices carry the version of the root device, while the connection service
      // has its own in service_type.
      const std::string n = std::to_string(type_version(quirks_.device_type));
      // The POST branch does not look at the path, so any control URL that leads to this port
      // reaches soap().
      const std::string control = quirks_.control_url.empty() ? "/ctl/Conn" : quirks_.control_url;
      reply = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
              "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
              "<deviceType>" + quirks_.device_type + "</deviceType><friendlyName>replay router</friendlyName>"
              "<UDN>uuid:3d3cec3a-8cf0-11e0-98ee-" + std::to_string(http_port_) + "</UDN><deviceList><device>"
              "<deviceType>urn:schemas-upnp-org:device:WANDevice:" + n + "</deviceType><serviceList><service>"
              "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
              "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><SCPDURL>/WANCfg.xml</SCPDURL>"
              "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
              "</service></serviceList><deviceList><device>"
              "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" + n + "</deviceType><serviceList>"
              "<service><serviceType>" + quirks_.service_type + "</serviceType><serviceId>urn:upnp-org:serviceId:" +
              (quirks_.service_type.find("PPP") != std::string::npos ? "WANPPPConn1" : "WANIPConn1") +
              "</serviceId><SCPDURL>/WANConn.xml</SCPDURL><controlURL>" + control +
              "</controlURL><eventSubURL>/evt/Conn</eventSubURL></service></serviceList>"
              "</device></deviceList></device></deviceList></device></root>\r\n";
    }
  } else if (request_line.rfind("POST ", 0) == 0) {
    std::string soap_action = header_of(head, "SOAPAction");
    // The header value is usually quoted, as in
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" with quotes around it; what
    // follows the "#" is the action. With no "#", npos + 1 wraps to 0 and the whole value is
    // taken.
    soap_action.erase(std::remove(soap_action.begin(), soap_action.end(), '"'), soap_action.end());
    std::string action = soap_action.substr(soap_action.find('#') + 1);
    std::map<std::string, std::string> args;
    // The first form captures name and text, with \1 requiring the matching end tag. The second is
    // an empty element such as <NewRemoteHost/>, where group 2 is unmatched and so gives an empty
    // value.
    static const std::regex arg(R"(<(New[A-Za-z]+)>([^<]*)</\1>|<(New[A-Za-z]+)\s*/>)");
    for (std::sregex_iterator it(body.begin(), body.end(), arg), end; it != end; ++it)
      args[(*it)[1].matched ? (*it)[1].str() : (*it)[3].str()] = xml_text_decoded((*it)[2].str());
    // status goes in as 200 and is changed to 500 by soap() when it answers with a fault.
    reply = soap(peer_text(peer), action, std::move(args), status);
  } else {
    status = 400;
  }
  const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(reply.size()) + "\r\nServer: Linux UPnP/1.1 replay/1.0\r\n\r\n" + reply;
  // send() may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
  // already hung up from killing the test process with SIGPIPE.
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string ReplayRouter::soap(const std::string& from, const std::string& action,
                               std::map<std::string, std::string> a, int& status) {
  // The log must get its copy now: the lookups with a[...] below insert an empty entry for each
  // missing argument, which would otherwise look as if the client had sent it.
  record({from, action, a});
  auto envelope = [](const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
  };
  // Sets the HTTP status along with the body, because a UPnP error travels as a SOAP fault under
  // status 500.
  auto fault = [&](int code) {
    status = 500;
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    std::to_string(code) + "</errorCode><errorDescription>" + upnp_error_description(code) +
                    "</errorDescription></UPnPError></detail></s:Fault>");
  };
  // Names the response after the action, such as GetExternalIPAddressResponse, and leaves status
  // at 200. Values are encoded since they can hold text from clients, like a description.
  auto ok = [&](const std::vector<std::pair<std::string, std::string>>& out) {
    std::string inner = "<u:" + action + "Response xmlns:u=\"" + quirks_.service_type + "\">";
    for (const auto& [k, v] : out) inner += "<" + k + ">" + xml_text_encoded(v) + "</" + k + ">";
    return envelope(inner + "</u:" + action + "Response>");
  };
  const bool v2 = type_version(quirks_.service_type) >= 2;
  // A missing or non-numeric port becomes 0, which the add branch refuses with 402 and which finds
  // no entry in the lookups unless one was stored under 0.
  const int port = std::atoi(a["NewExternalPort"].c_str());
  const auto key = std::make_pair(port, a["NewProtocol"]);
  // Held until the return, so a check and the change that follows it are one step to other
  // threads. Nothing below may call record().
  std::lock_guard lock(mutex_);
  if (action == "GetExternalIPAddress") return ok({{"NewExternalIPAddress", quirks_.wan_ip}});
  if (action == "AddPortMapping" || (action == "AddAnyPortMapping" && v2)) {
    // Arguments are checked ahead of the quirks, so a malformed request gets 402 even when
    // add_error names another code. After that add_error wins over empty_add_answer, and that over
    // only_permanent.
    if (port < 1 || port > 65535 || (key.second != "TCP" && key.second != "UDP") || a["NewInternalClient"].empty())
      return fault(402);
    if (quirks_.add_error) return fault(quirks_.add_error);
    if (quirks_.empty_add_answer) return envelope("");
    long long lease = std::atoll(a["NewLeaseDuration"].c_str());
    if (quirks_.only_permanent && lease != 0) return fault(725);
    // IGD v2 keeps no permanent mapping: 0 means the longest lease, a week.
    if (v2 && (lease == 0 || lease > 604800)) lease = 604800;
    ReplayMapping m{a["NewInternalClient"], std::atoi(a["NewInternalPort"].c_str()), lease,
                    a["NewPortMappingDescription"], "upnp"};
    // Ownership goes by the client address named in the request, under the same protocol: TCP 8080
    // of another host does not block UDP 8080.
    auto holds_other = [&](int p) {
      auto it = table_.find({p, key.second});
      return it != table_.end() && it->second.client != m.client;
    };
    if (action == "AddAnyPortMapping") {
      // As miniupnpd does: the asked port, else the next one upward that is
      // free or already this client's.
      int p = port;
      while (p <= 65535 && holds_other(p)) ++p;
      // Ports below the asked one are not tried. If 8080 belongs to another host and 8081 is free,
      // the client gets 8081; if all up to 65535 are taken, p reaches 65536 and the request fails.
      if (p > 65535) return fault(728);
      table_[{p, key.second}] = m;
      return ok({{"NewReservedPort", std::to_string(p)}});
    }
    auto it = table_.find(key);
    // A client may renew its own mapping, which replaces port, lease and description, unless
    // refuse_overwrite is set.
    if (it != table_.end() && (it->second.client != m.client || quirks_.refuse_overwrite)) return fault(718);
    table_[key] = m;
    return ok({});
  }
  if (action == "DeletePortMapping") {
    auto it = table_.find(key);
    if (it == table_.end()) return fault(714);
    // Secure mode: a host removes only its own mappings.
    if (it->second.client != from) return fault(606);
    table_.erase(it);
    return ok({});
  }
  if (action == "GetSpecificPortMappingEntry") {
    auto it = table_.find(key);
    if (it == table_.end()) return fault(714);
    // The lease is reported as it was stored; it does not count down, and entries do not expire.
    return ok({{"NewInternalPort", std::to_string(it->second.internal_port)},
               {"NewInternalClient", it->second.client},
               {"NewEnabled", "1"},
               {"NewPortMappingDescription", it->second.description},
               {"NewLeaseDuration", std::to_string(it->second.lease)}});
  }
  if (action == "GetGenericPortMappingEntry") {
    const std::string& index = a["NewPortMappingIndex"];
    // Checked by hand because strtoul would also accept a sign, leading blanks or trailing text.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) return fault(402);
    size_t i = std::strtoul(index.c_str(), nullptr, 10);
    // A client lists mappings by counting up from 0 until it meets this error.
    if (i >= table_.size()) return fault(713);
    // Entries come in map order, by port and then protocol: with 80/TCP, 80/UDP and 443/TCP, index
    // 1 is 80/UDP. Adding or removing one shifts those after it.
    auto it = std::next(table_.begin(), static_cast<long>(i));
    return ok({{"NewRemoteHost", ""},
               {"NewExternalPort", std::to_string(it->first.first)},
               {"NewProtocol", it->first.second},
               {"NewInternalPort", std::to_string(it->second.internal_port)},
               {"NewInternalClient", it->second.client},
               {"NewEnabled", "1"},
               {"NewPortMappingDescription", it->second.description},
               {"NewLeaseDuration", std::to_string(it->second.lease)}});
  }
  return fault(401);
}

// PCP and NAT-PMP share UDP 5351 and tell each other apart by the first
// byte, the version: 0 is NAT-PMP, 2 is PCP. A version the router does not
// speak is answered UNSUPP_VERSION (1) in the format of the highest version
// it speaks, so that the client learns which one to use.
void ReplayRouter::on_pmp() {
  char buf[1100];
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = ::recvfrom(pmp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
  // Version and opcode take the first two bytes; anything shorter is dropped without a record.
  if (n < 2) return;
  std::string req(buf, static_cast<size_t>(n));
  const int version = static_cast<unsigned char>(req[0]);
  // Seconds since this router was constructed. Clients take an epoch that falls back as a sign
  // that the router restarted and lost its mappings.
  const unsigned long epoch = static_cast<unsigned long>(monotonic_ms() / 1000 - started_);
  const std::string from = peer_text(peer);
  std::string answer;
  // Byte 0 stays 0, the NAT-PMP version, and a reply's opcode is the request's plus 128, so 1
  // becomes 129. size must be at least 8; bytes not written stay zero.
  auto natpmp_header = [&](int op, unsigned result, size_t size) {
    std::string b(size, '\0');
    b[1] = static_cast<char>(128 + op);
    put16(b, 2, result);
    put32(b, 4, epoch);
    return b;
  };
  // Unlike NAT-PMP, the result is a single byte and a lifetime comes before the epoch. Bytes not
  // written stay zero, which the reserved fields need.
  auto pcp_header = [&](int op, unsigned result, unsigned long lifetime, size_t size) {
    std::string b(size, '\0');
    b[0] = 2;
    b[1] = static_cast<char>(0x80 | op);
    b[3] = static_cast<char>(result);
    put32(b, 4, lifetime);
    put32(b, 8, epoch);
    return b;
  };
  in_addr wan{};
  ::inet_pton(AF_INET, quirks_.wan_ip.c_str(), &wan);
  // Drops the top bit, which marks a response, and keeps the opcode.
  const int op = static_cast<unsigned char>(req[1]) & 0x7f;
  if (version == 0 && quirks_.natpmp) {
    if (op == 0) {
      record({from, "NAT-PMP", {{"op", "0"}}});
      answer = natpmp_header(0, quirks_.natpmp_result, 12);
      // wan is already in network order, so its bytes are copied as they are. When an error is
      // configured the address stays zero.
      if (!quirks_.natpmp_result) std::memcpy(&answer[8], &wan, 4);
    } else if ((op == 1 || op == 2) && req.size() >= 12) {
      unsigned internal = get16(req, 4), external = get16(req, 6);
      unsigned long lifetime = get32(req, 8);
      const std::string proto = op == 1 ? "UDP" : "TCP";
      record({from, "NAT-PMP",
              {{"op", std::to_string(op)}, {"internal_port", std::to_string(internal)},
               {"external_port", std::to_string(external)}, {"lifetime", std::to_string(lifetime)}}});
      answer = natpmp_header(op, quirks_.natpmp_result, 16);
      put16(answer, 8, internal);
      if (!quirks_.natpmp_result) {
        // External port 0 means no preference, and the internal number is then granted.
        unsigned granted = external ? external : internal;
        std::lock_guard lock(mutex_);
        // Lifetime 0 asks for removal; the entry is found by the same port rule as on creation.
        if (lifetime == 0) {
          table_.erase({static_cast<int>(granted), proto});
        } else {
          table_[{static_cast<int>(granted), proto}] = {from, static_cast<int>(internal),
                                                        static_cast<long long>(lifetime), "", "natpmp"};
        }
        // A removal is confirmed with external port 0 and lifetime 0.
        put16(answer, 10, lifetime ? granted : 0);
        put32(answer, 12, lifetime);
      }
    } else {
      record({from, "NAT-PMP", {{"op", std::to_string(op)}}});
      answer = natpmp_header(op, 5, 8);  // unsupported opcode
    }
  } else if (version == 2 && quirks_.pcp) {
    // Filled before validation, so refused requests appear in the log too, with their size.
    ReplayRequest seen{from, "PCP", {{"op", std::to_string(op)}, {"size", std::to_string(req.size())}}};
    // 60 bytes are the 24-byte PCP header plus the 36 bytes of a MAP request; the fields read here
    // lie past the header.
    if (op == 1 && req.size() >= 60) {
      seen.args["lifetime"] = std::to_string(get32(req, 4));
      seen.args["protocol"] = std::to_string(static_cast<unsigned char>(req[36]));
      seen.args["internal_port"] = std::to_string(get16(req, 40));
      seen.args["external_port"] = std::to_string(get16(req, 42));
    }
    record(std::move(seen));
    if (req.size() < 24 || req.size() > 1100 || req.size() % 4) {
      answer = pcp_header(op, 3, 0, 24);  // MALFORMED_REQUEST
    } else if (std::memcmp(&req[8], "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) != 0 ||
               std::memcmp(&req[20], &peer.sin_addr, 4) != 0) {
      answer = pcp_header(op, 12, 0, 24);  // ADDRESS_MISMATCH: the client address is not the sender's
    } else if (op != 1 || req.size() < 60) {
      answer = pcp_header(op, op == 1 ? 3 : 5, 0, 24);  // MALFORMED_REQUEST, UNSUPP_OPCODE
    } else {
      unsigned long lifetime = get32(req, 4);
      const int proto_number = static_cast<unsigned char>(req[36]);
      const unsigned internal = get16(req, 40), external = get16(req, 42);
      const unsigned granted = external ? external : internal;
      // With an error the lifetime field tells the client how long to expect the same error, here
      // 30 seconds; on success it echoes the requested lifetime.
      answer = pcp_header(1, quirks_.pcp_result, quirks_.pcp_result ? 30 : lifetime, 60);
      // The client matches the answer to its request by the nonce, so it goes back unchanged.
      std::memcpy(&answer[24], &req[24], 12);  // nonce
      answer[36] = req[36];
      put16(answer, 40, internal);
      if (!quirks_.pcp_result) {
        // 17 and 6 are the IP protocol numbers of UDP and TCP, stored under the names the SOAP
        // actions use so that all protocols share one table. Others keep their number as text.
        const std::string proto = proto_number == 17 ? "UDP" : proto_number == 6 ? "TCP" : std::to_string(proto_number);
        std::lock_guard lock(mutex_);
        if (lifetime == 0)
          table_.erase({static_cast<int>(granted), proto});
        else
          table_[{static_cast<int>(granted), proto}] = {from, static_cast<int>(internal),
                                                        static_cast<long long>(lifetime), "", "pcp"};
        put16(answer, 42, granted);
        // Writes the external address in IPv4-mapped form: bytes 44 to 53 are already zero, then
        // two of 0xff, then the four of wan.
        answer[54] = answer[55] = static_cast<char>(0xff);
        std::memcpy(&answer[56], &wan, 4);
      }
    }
  } else {
    record({from, version == 0 ? "NAT-PMP" : "PCP", {{"op", std::to_string(op)}, {"unsupported_version", "1"}}});
    // A router with only NAT-PMP thus answers a version 2 request with 8 bytes whose version is 0,
    // and one that speaks PCP answers with a 24-byte version 2 header.
    answer = quirks_.pcp ? pcp_header(op, 1, 0, 24) : natpmp_header(op, 1, 8);
  }
  ::sendto(pmp_fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

// The addresses used here come from their default initialisers, which have run before this body
// does.
RouterLan::RouterLan() : router("rprtr"), lan("rplan") {
  std::tie(router_if, lan_if) = connect(router, router_ip + "/24", lan, host_ip + "/24");
  // Traffic to addresses outside the /24 goes to the router through this route; ok reports whether
  // adding it worked.
  ok = lan.exec_ok({"ip", "route", "add", "default", "via", router_ip});
}

// Call this before constructing a ReplayRouter on the new address, because its sockets bind to it.
bool RouterLan::add_router_address(const std::string& address) {
  return router.exec_ok({"ip", "addr", "add", address + "/24", "dev", router_if});
}

}  // namespace veltra::testing
