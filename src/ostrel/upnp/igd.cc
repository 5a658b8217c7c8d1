#include "ostrel/upnp/igd.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <atomic>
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

UpnpDevice describe_device(const UPNPDev* dev) {
  UpnpDevice device;
  device.location = dev->descURL;
  int size = 0;
  int status = 0;
  char* xml = static_cast<char*>(miniwget(dev->descURL, &size, dev->scope_id, &status));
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
    GetUPNPUrls(&urls, &one, dev->descURL, dev->scope_id);
    if (urls.controlURL)
      device.services[id] = std::make_shared<MiniupnpcService>(id, urls.controlURL, svc->servicetype);
    FreeUPNPUrls(&urls);
  }
  return device;
}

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
  int error = 0;
  UPNPDev* list = nullptr;
  quietly([&] { list = upnpDiscover(timeout_ms_, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error); });
  std::vector<UpnpDevice> devices;
  for (UPNPDev* d = list; d; d = d->pNext) {
    bool seen = false;  // one device answers once per search target
    for (const auto& known : devices) seen = seen || known.location == d->descURL;
    if (!seen) quietly([&] { devices.push_back(describe_device(d)); });
  }
  freeUPNPDevlist(list);
  veltra::log_debug(lc_igd(), "descubrimiento UPnP: %s dispositivos (error %s)", devices.size(), error);
  return devices;
}

std::optional<std::string> MiniupnpcClient::library_wan_ip(int timeout_ms) {
  int error = 0;
  UPNPDev* list = nullptr;
  quietly([&] { list = upnpDiscover(timeout_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error); });
  if (!list) return std::nullopt;
  UPNPUrls urls;
  IGDdatas data;
  std::memset(&urls, 0, sizeof urls);
  std::memset(&data, 0, sizeof data);
  char lan[64] = {0};
  std::optional<std::string> out;
  quietly([&] {
#if MINIUPNPC_API_VERSION >= 18
    char wan[64] = {0};
    int found = UPNP_GetValidIGD(list, &urls, &data, lan, sizeof lan, wan, sizeof wan);
#else
    int found = UPNP_GetValidIGD(list, &urls, &data, lan, sizeof lan);
#endif
    if (found > 0) {
      char ip[40] = {0};
      if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ip) == 0 && ip[0]) out = ip;
      FreeUPNPUrls(&urls);
    }
  });
  freeUPNPDevlist(list);
  return out;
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
