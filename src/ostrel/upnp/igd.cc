#include "ostrel/upnp/igd.h"
#include "ostrel/netinfo.h"
#include "ostrel/upnp/port_mapper.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/stderr_capture.h"

VELTRA_LOGGER(lc_igd, "upnp")

namespace ostrel {

namespace {

std::atomic<IgdClient*> g_client{nullptr};

// miniupnpc prints its socket errors on standard error itself ("sendto:
// Network is unreachable", several per discovery). Standard error is for our
// log lines: the library's output is caught and kept as one debug line.
template <typename Fn>
void quietly(Fn&& fn) {
  std::string said = veltra::capture_stderr(std::forward<Fn>(fn));
  std::string joined;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    line = veltra::trim(line);
    if (!line.empty()) joined += (joined.empty() ? "" : " | ") + line;
  }
  if (!joined.empty()) veltra::log_debug(lc_igd(), "miniupnpc: %s", joined);
}

// A WAN connection service as miniupnpc knows it: control URL and service type.
class MiniupnpcService : public WanService {
 public:
  MiniupnpcService(std::string id, std::string control_url, std::string service_type)
      : id_(std::move(id)), control_url_(std::move(control_url)), service_type_(std::move(service_type)) {}

  std::string service_id() const override { return id_; }
  int version() const override {
    auto colon = service_type_.rfind(':');
    int v = colon == std::string::npos ? 1 : std::atoi(service_type_.c_str() + colon + 1);
    return v > 0 ? v : 1;
  }

  SoapOutput call(const std::string& action, const SoapArgs& args) override {
    // miniupnpc copies argument values into the SOAP body as they are: values
    // from the ports file must not be able to add or change elements.
    std::vector<std::string> escaped;
    escaped.reserve(args.size());
    for (const auto& [name, value] : args) escaped.push_back(xml_escape(value));
    std::vector<UPNParg> list;
    for (size_t i = 0; i < args.size(); ++i) list.push_back({args[i].first.c_str(), escaped[i].c_str()});
    list.push_back({nullptr, nullptr});
    int size = 0;
#if MINIUPNPC_API_VERSION >= 18
    char* buf = nullptr;
    quietly([&] {
      buf = simpleUPnPcommand(control_url_.c_str(), service_type_.c_str(), action.c_str(), list.data(), &size);
    });
#else
    char* buf = nullptr;
    quietly([&] {
      buf = simpleUPnPcommand(-1, control_url_.c_str(), service_type_.c_str(), action.c_str(), list.data(), &size);
    });
#endif
    if (!buf) throw UpnpError("sin respuesta del router a " + action);
    NameValueParserData pdata;
    ParseNameValue(buf, size, &pdata);
    // A body without the action's response element and without a UPnP error
    // (seen: an empty 200, an HTTP 500 with a bare SOAP fault) is no success.
    const bool answered = std::string_view(buf, static_cast<size_t>(size)).find(action + "Response") !=
                          std::string_view::npos;
    std::free(buf);
    SoapOutput out;
    // miniupnpc hands element texts over without decoding XML entities; some
    // routers send bytes that are not text at all (seen: miniupnpd past the
    // 64th byte of a description), which must not reach the JSON results.
    for (NameValue* nv = pdata.l_head; nv; nv = nv->l_next) out[nv->name] = utf8_or_replaced(xml_unescape(nv->value));
    ClearNameValueList(&pdata);
    auto code = out.find("errorCode");
    if (code != out.end()) {
      int n = std::atoi(code->second.c_str());
      std::string desc = out.count("errorDescription") ? out["errorDescription"] : "";
      if (desc.empty()) {
        const char* known = strupnperror(n);
        desc = known ? known : "";
      }
      throw UpnpError("UPnPError " + code->second + ": " + desc, n);
    }
    if (!answered) throw UpnpError("respuesta no valida del router a " + action);
    return out;
  }

 private:
  std::string id_;
  std::string control_url_;
  std::string service_type_;
};

std::string service_id_of(const char* service_type) {
  if (std::strstr(service_type, ":service:WANIPConnection:")) return "WANIPConn1";
  if (std::strstr(service_type, ":service:WANPPPConnection:")) return "WANPPPConn1";
  return {};
}

// The host part of an http URL ("http://10.0.0.1:5000/x" -> "10.0.0.1"), or "".
std::string url_host(const std::string& url) {
  static const std::string scheme = "http://";
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) { return a == std::tolower(b); }))
    return {};
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string::npos) return {};  // user information: never from a router
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// The device whose description is at `location`, as told by `from`; its
// services only where their control URLs are on that same host.
UpnpDevice describe_device(const std::string& location, const std::string& from) {
  UpnpDevice device;
  device.location = location;
  device.answered_from = from;
  int size = 0;
  int status = 0;
  char* xml = static_cast<char*>(miniwget(location.c_str(), &size, 0, &status));
  if (!xml) return device;
  IGDdatas data;
  std::memset(&data, 0, sizeof data);
  parserootdesc(xml, size, &data);
  std::free(xml);
  // GetUPNPUrls resolves the control URL of `first` against the base URL;
  // present each connection service as `first` in turn.
  for (const IGDdatas_service* svc : {&data.first, &data.second}) {
    if (!svc->servicetype[0] || !svc->controlurl[0]) continue;
    std::string id = service_id_of(svc->servicetype);
    if (id.empty() || device.services.count(id)) continue;
    IGDdatas one = data;
    one.first = *svc;
    UPNPUrls urls;
    std::memset(&urls, 0, sizeof urls);
    GetUPNPUrls(&urls, &one, location.c_str(), 0);
    if (urls.controlURL && url_host(urls.controlURL) == from)
      device.services[id] = std::make_shared<MiniupnpcService>(id, urls.controlURL, svc->servicetype);
    else if (urls.controlURL)
      veltra::log_warning(lc_igd(), "se ignora el servicio %s de %s: su control esta en otro equipo (%s)", id, from,
                          urls.controlURL);
    FreeUPNPUrls(&urls);
  }
  return device;
}

// Everything that may answer for an Internet gateway, version 1 or 2.
constexpr const char* SEARCH_TARGETS[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",      "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",     "upnp:rootdevice",
};

struct SsdpAnswer {
  std::string location;
  std::string from;
};

// The value of a header of an HTTP-over-UDP message (case-insensitive name), or "".
std::string header_value(const std::string& message, const std::string& name) {
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon != name.size()) continue;
    if (std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return veltra::trim(line.substr(colon + 1));
  }
  return {};
}

#ifndef _WIN32
// M-SEARCH for every target at once, then the answers of one wait (IPv4; a
// gateway answers there). Distinct description URLs in answer order.
std::vector<SsdpAnswer> ssdp_search(int wait_ms) {
  std::vector<SsdpAnswer> answers;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answers;
  unsigned char ttl = 2;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const int mx = std::max(1, wait_ms / 1000);
  auto send_all = [&] {
    bool sent = false;
    for (const char* target : SEARCH_TARGETS) {
      std::string msg = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + std::string(target) +
                        "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(mx) + "\r\n\r\n";
      if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) >= 0)
        sent = true;
    }
    return sent;
  };
  const bool sent = send_all();
  if (!sent) veltra::log_debug(lc_igd(), "busqueda UPnP: no se pudo enviar (%s)", std::strerror(errno));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(wait_ms);
  // UDP may lose a search: sent once more halfway through a silent wait.
  auto again = start + std::chrono::milliseconds(wait_ms / 2);
  bool resent = false;
  while (sent) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (!resent && answers.empty() && now >= again) {
      resent = true;
      send_all();
    }
    auto until = resent || !answers.empty() ? deadline : again;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char buf[2048];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    char from[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    std::string location = header_value(std::string(buf, static_cast<size_t>(n)), "LOCATION");
    if (location.empty()) continue;
    bool seen = false;  // one device answers once per search target
    for (const auto& a : answers) seen = seen || a.location == location;
    if (!seen) answers.push_back({location, from});
  }
  ::close(fd);
  return answers;
}

// The gateways of this thread's default routes (its network namespace's).
std::vector<std::string> default_gateways() {
  std::vector<std::string> out;
  auto table = veltra::read_file("/proc/thread-self/net/route");
  if (!table) table = veltra::read_file("/proc/net/route");
  if (!table) return out;
  for (const auto& route : default_routes_in_route_table(*table))
    if (route.gateway != 0) out.push_back(wire::ipv4_text(route.gateway));
  return out;
}
#else
// Windows: the library's search, every target sent before one wait; who
// answered is not known there, so the description's own host stands for it.
std::vector<SsdpAnswer> ssdp_search(int wait_ms) {
  std::vector<const char*> targets(std::begin(SEARCH_TARGETS), std::end(SEARCH_TARGETS));
  targets.push_back(nullptr);
  int error = 0;
  UPNPDev* list = nullptr;
  quietly([&] {
    list = upnpDiscoverDevices(targets.data(), wait_ms, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &error, 1);
  });
  std::vector<SsdpAnswer> answers;
  for (UPNPDev* d = list; d; d = d->pNext) {
    bool seen = false;
    for (const auto& a : answers) seen = seen || a.location == d->descURL;
    if (!seen) answers.push_back({d->descURL, url_host(d->descURL)});
  }
  freeUPNPDevlist(list);
  return answers;
}

std::vector<std::string> default_gateways() { return {}; }
#endif

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string utf8_or_replaced(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size() && !(len == 2 && c < 0xC2);
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

std::string xml_unescape(const std::string& text) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.compare(i, std::strlen(entity), entity) == 0) {
          out += c;
          i += std::strlen(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<UpnpDevice> MiniupnpcClient::discover() {
  std::vector<SsdpAnswer> answers = ssdp_search(timeout_ms_);
  std::vector<UpnpDevice> devices;
  for (const auto& answer : answers) {
    std::string host = url_host(answer.location);
    if (host != answer.from) {
      veltra::log_warning(lc_igd(), "se ignora la respuesta UPnP de %s: su descripcion esta en otro equipo (%s)",
                          answer.from, answer.location);
      continue;
    }
    quietly([&] { devices.push_back(describe_device(answer.location, answer.from)); });
  }
  // Several gateways on one network (a second router, a repeater, a
  // printer's IGD): the one on the default route is the way out.
  std::vector<std::string> gateways = default_gateways();
  std::stable_partition(devices.begin(), devices.end(), [&](const UpnpDevice& d) {
    return std::find(gateways.begin(), gateways.end(), d.answered_from) != gateways.end();
  });
  veltra::log_debug(lc_igd(), "descubrimiento UPnP: %s dispositivos en %s ms", devices.size(), timeout_ms_);
  return devices;
}

std::optional<std::string> MiniupnpcClient::library_wan_ip(int timeout_ms) {
  // The library reads the description and chooses the connection service
  // its own way, but only for devices the search accepted: its own search
  // would not know who answered, and its IGD choice calls the control URL
  // before anything could check where that points.
  for (const auto& answer : ssdp_search(timeout_ms)) {
    if (url_host(answer.location) != answer.from) continue;
    UPNPUrls urls;
    IGDdatas data;
    std::memset(&urls, 0, sizeof urls);
    std::memset(&data, 0, sizeof data);
    char lan[64] = {0};
    std::optional<std::string> out;
    quietly([&] {
      if (UPNP_GetIGDFromUrl(answer.location.c_str(), &urls, &data, lan, sizeof lan) != 1) return;
      char ip[40] = {0};
      if (urls.controlURL && url_host(urls.controlURL) == answer.from &&
          UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ip) == 0 && ip[0])
        out = ip;
      FreeUPNPUrls(&urls);
    });
    if (out) return out;
  }
  return std::nullopt;
}

namespace {

SoapArgs mapping_args(const PortMappingRequest& r, int external_port, long long lease) {
  return {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(external_port)},
          {"NewProtocol", r.protocol},
          {"NewInternalPort", std::to_string(r.internal_port)},
          {"NewInternalClient", r.internal_client},
          {"NewEnabled", "1"},
          {"NewPortMappingDescription", r.description},
          {"NewLeaseDuration", std::to_string(lease)}};
}

bool is_code(const UpnpError& e, int code, const char* name) {
  return e.code() == code || std::strstr(e.what(), name) != nullptr;
}

// AddPortMapping, asked again without expiry when the router keeps only permanent mappings.
long long add_with_lease(WanService& wan, const PortMappingRequest& r) {
  try {
    wan.call("AddPortMapping", mapping_args(r, r.external_port, r.lease));
    return r.lease;
  } catch (const UpnpError& e) {
    if (r.lease == 0 || !is_code(e, 725, "OnlyPermanentLeasesSupported")) throw;
  }
  wan.call("AddPortMapping", mapping_args(r, r.external_port, 0));
  return 0;
}

}  // namespace

namespace {

SoapArgs key_args(int external_port, const std::string& protocol) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external_port)}, {"NewProtocol", protocol}};
}

// The host a port's mapping points to; "" when the router has none or does not say.
std::string holder_of(WanService& wan, int external_port, const std::string& protocol) {
  try {
    SoapOutput entry = wan.call("GetSpecificPortMappingEntry", key_args(external_port, protocol));
    return entry.count("NewInternalClient") ? entry["NewInternalClient"] : "";
  } catch (const UpnpError&) {
    return "";
  }
}

}  // namespace

bool remove_own_port_mapping(WanService& wan, int external_port, const std::string& protocol,
                             const std::string& mine) {
  if (mine.empty() || holder_of(wan, external_port, protocol) != mine) return false;
  wan.call("DeletePortMapping", key_args(external_port, protocol));
  return true;
}

std::vector<int> own_ports_elsewhere(WanService& wan, const PortMappingRequest& r) {
  std::vector<int> out;
  for (int i = 0; i < MAX_TABLE_ENTRIES; ++i) {
    SoapOutput e;
    try {
      e = wan.call("GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(i)}});
    } catch (const UpnpError&) {
      break;  // 713 SpecifiedArrayIndexInvalid: past the last entry
    }
    const int port = std::atoi(e["NewExternalPort"].c_str());
    if (port != r.external_port && port > 0 && e["NewInternalClient"] == r.internal_client &&
        e["NewProtocol"] == r.protocol && e["NewInternalPort"] == std::to_string(r.internal_port) &&
        e["NewPortMappingDescription"] == r.description)
      out.push_back(port);
  }
  return out;
}

PortMappingGranted add_port_mapping(WanService& wan, const PortMappingRequest& r) {
  try {
    return {r.external_port, add_with_lease(wan, r)};
  } catch (const UpnpError& e) {
    if (is_code(e, 606, "Action not authorized"))
      throw UpnpError(std::string(e.what()) +
                          " (el router no deja abrir puertos por UPnP a este equipo: modo seguro o permiso desactivado)",
                      e.code());
    if (!is_code(e, 718, "ConflictInMappingEntry")) throw;
  }
  // Who holds it; a router that does not say is treated as another host's.
  const std::string holder = holder_of(wan, r.external_port, r.protocol);
  if (!holder.empty() && holder == r.internal_client) {
    // Our own mapping, which this router will not overwrite.
    wan.call("DeletePortMapping", key_args(r.external_port, r.protocol));
    return {r.external_port, add_with_lease(wan, r)};
  }
  if (wan.version() >= 2) {
    SoapOutput got = wan.call("AddAnyPortMapping", mapping_args(r, r.external_port, r.lease));
    auto it = got.find("NewReservedPort");
    char* end = nullptr;
    long port = it == got.end() ? 0 : std::strtol(it->second.c_str(), &end, 10);
    if (port < 1 || port > 65535 || (end && *end))
      throw UpnpError("el router no dijo que puerto externo dio a AddAnyPortMapping");
    if (port != r.external_port)
      veltra::log_warning(lc_igd(), "el puerto %s/%s lo tiene otro equipo (%s): el router ha dado el %s", r.protocol,
                          r.external_port, holder.empty() ? "?" : holder, port);
    return {static_cast<int>(port), r.lease};
  }
  throw UpnpError("UPnPError 718: ConflictInMappingEntry (el puerto " + r.protocol + "/" +
                      std::to_string(r.external_port) + " del router ya apunta a otro equipo: " +
                      (holder.empty() ? "?" : holder) + "; no se toca)",
                  718);
}

IgdClient& igd_client() {
  static MiniupnpcClient system_client;
  IgdClient* c = g_client.load();
  return c ? *c : system_client;
}

void set_igd_client(IgdClient* client) { g_client.store(client); }

ScopedIgdClient::ScopedIgdClient(IgdClient& client) : previous_(g_client.load()) { set_igd_client(&client); }
ScopedIgdClient::~ScopedIgdClient() { set_igd_client(previous_); }

}  // namespace ostrel
