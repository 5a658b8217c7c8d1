/*
 * Compares three views of the network (the router's WAN address, the address seen from outside and
 * this machine's own addresses) and turns them into one classification with notes in Spanish. The
 * WAN address is sought first in a recent state file, which needs no network, and only then by
 * asking the router over UPnP and NAT-PMP side by side. A lookup that finds nothing gives an empty
 * optional, so the comparison can go on with whatever was found. WAN readings have passed
 * is_ip_address by the time they reach is_private_or_cgn, which throws on other text.
 */
#include "ostrel/websocket/diagnose.h"

#include <QHostAddress>

#include <chrono>
#include <future>

#include "base/files.h"
#include "base/http.h"
#include "ostrel/netutil.h"
#include "ostrel/upnp/natpmp.h"
#include "ostrel/upnp/upnp.h"

namespace ostrel {

using veltra::Json;

// Tries the echo services in order and stops at the first body that is an address; failed requests
// and other bodies, such as an HTML page, are skipped. The timeout is given to each request, not
// shared among them, so several silent services add up.
std::optional<std::string> get_external_ip(double timeout, const Settings& settings) {
  veltra::HttpOptions opts;
  opts.timeout = timeout;
  for (const auto& url : echo_urls(settings, false)) {
    auto res = veltra::http_get(url, opts);
    if (!res.ok()) continue;
    // A trailing newline must not survive in the result: diagnose() later compares it as plain
    // text with the WAN address and the local ones.
    std::string text = veltra::trim(res.body);
    if (is_ip_address(text)) return text;
  }
  return std::nullopt;
}

// Makes two attempts, each in its own try block, so an exception in the first still leaves the
// second to run. The timeout reaches only the second one.
std::optional<std::string> get_upnp_wan_ip(double timeout) {
  try {
    std::vector<UpnpDevice> devices = igd_client().discover();
    // Nobody answered the search: the library's own search below would wait
    // as long again for the same silence.
    if (devices.empty()) return std::nullopt;
    // Without a WAN service, or when the reply lacks a valid address, control falls through to the
    // library's search instead of giving up.
    if (auto igd = wan_service_of(devices)) {
      auto out = igd->call("GetExternalIPAddress", {});
      auto it = out.find("NewExternalIPAddress");
      if (it != out.end() && is_ip_address(it->second)) return it->second;
    }
  } catch (const std::exception&) {
  }
  try {
    // The library call takes milliseconds: 3.0 seconds becomes 3000.
    auto ip = igd_client().library_wan_ip(static_cast<int>(timeout * 1000));
    if (ip && is_ip_address(*ip)) return ip;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

// The public address the ports service's PCP or NAT-PMP mapping reported, from
// its state file when that is recent.
std::optional<WanReading> mapped_wan_ip(const Settings& settings) {
  // In seconds. A file stamped 300 seconds ago still counts; one stamped 301 seconds ago does not.
  constexpr double FRESH = 300;  // as the console status reads the same file
  try {
    auto text = veltra::read_file(settings.upnp_conf().parent_path() / UpnpService::ESTADO_FILE);
    if (!text) return std::nullopt;
    Json state = Json::parse(*text);
    // Missing keys default to "no router" and "no open ports", so an incomplete file gives no
    // reading. A key of the wrong type makes value() throw, which ends in the catch below with the
    // same result.
    if (!state.is_object() || !state.value("router", false) || state.value("opened", Json::array()).empty())
      return std::nullopt;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A missing time stamp becomes 0, the epoch, and is therefore rejected as stale.
    Json ts = state.value("ts", Json(0));
    if (!ts.is_number() || now - ts.get<double>() > FRESH) return std::nullopt;
    Json protocol = state.value("protocol", Json());
    Json ip = state.value("external_ip", Json());
    // An address learnt over UPnP is not taken from the file; read_wan_ip then asks the router
    // itself.
    if (!protocol.is_string() || protocol == "UPnP" || !ip.is_string() || !is_ip_address(ip.get<std::string>()))
      return std::nullopt;
    return WanReading{ip.get<std::string>(), protocol.get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Does not catch exceptions itself; the worker in read_wan_ip does.
std::optional<std::string> natpmp_wan_ip() {
  auto router = natpmp::router_address();
  if (!router) return std::nullopt;
  natpmp::NatpmpMapper mapper(*router);
  if (!mapper.speaks_natpmp()) return std::nullopt;
  auto ip = mapper.external_ip();
  if (ip && is_ip_address(*ip)) return ip;
  return std::nullopt;
}

}  // namespace

std::optional<WanReading> read_wan_ip(const Settings& settings, double timeout) {
  // The protocol that mapped the port tells the address it mapped it on.
  if (auto mapped = mapped_wan_ip(settings)) return mapped;
  // UPnP and NAT-PMP asked at once: a router without UPnP costs one wait, not two.
  auto natpmp_answer = std::async(std::launch::async, [] {
    // An exception left in the future would be rethrown by get() and would discard a good UPnP
    // answer, so it is turned into "no address" here.
    try {
      return natpmp_wan_ip();
    } catch (const std::exception&) {
      return std::optional<std::string>();
    }
  });
  auto upnp = get_upnp_wan_ip(timeout);
  // Waits for the worker even when UPnP has already answered, so the total is the longer of the
  // two waits, not their sum.
  auto natpmp = natpmp_answer.get();
  // UPnP wins when both protocols gave an address.
  if (upnp) return WanReading{*upnp, "UPnP"};
  if (natpmp) return WanReading{*natpmp, "NAT-PMP"};
  return std::nullopt;
}

bool is_private_or_cgn(const std::string& address) {
  if (!is_ip_address(address)) throw std::invalid_argument("no es una dirección IP: " + address);
  QHostAddress a(QString::fromStdString(address));
  if (a.protocol() != QAbstractSocket::IPv4Protocol) return false;
  quint32 ip = a.toIPv4Address();
  auto in = [ip](quint32 net, int bits) { return bits == 0 || (ip >> (32 - bits)) == (net >> (32 - bits)); };
  // Each octet is widened to unsigned before the shift, since 192 << 24 does not fit in a signed
  // int.
  auto v4 = [](int a1, int b, int c, int d) {
    return static_cast<quint32>(a1) << 24 | static_cast<quint32>(b) << 16 | static_cast<quint32>(c) << 8 |
           static_cast<quint32>(d);
  };
  // IPv4 Special-Purpose Address Registry: the blocks not globally reachable,
  // plus the shared address space of carrier-grade NAT.
  if (in(v4(192, 0, 0, 9), 32) || in(v4(192, 0, 0, 10), 32)) return false;  // PCP and TURN anycast: global
  const std::pair<quint32, int> blocks[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(240, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32}};
  for (const auto& [net, bits] : blocks)
    if (in(net, bits)) return true;
  return false;
}

bool host_public_ip(const std::optional<std::string>& external_ip, const Settings& settings) {
  if (!external_ip || external_ip->empty()) return false;
  // An exact text match: the address must be spelled as local_addresses() spells it.
  return local_addresses(settings).count(*external_ip) > 0;
}

Json diagnose(const Settings& settings, const std::function<std::optional<std::string>()>& external_ip) {
  auto reading = read_wan_ip(settings);
  std::optional<std::string> wan;
  if (reading) wan = reading->address;
  // A supplied callback replaces the echo lookup entirely; if it returns nothing, the services are
  // not asked.
  auto external = external_ip ? external_ip() : get_external_ip(3.0, settings);
  bool on_host = host_public_ip(external, settings);
  Json rec = Json::object();
  rec["upnp_wan_ip"] = wan ? Json(*wan) : Json(nullptr);
  rec["external_ip"] = external ? Json(*external) : Json(nullptr);
  rec["classification"] = "";
  rec["host_public_ip"] = on_host;
  rec["notes"] = Json::array();
  // Sets the classification and appends its note together. Each path below calls it once, so the
  // empty initial classification never leaves this function.
  auto verdict = [&rec](const char* classification, const char* note) {
    rec["classification"] = classification;
    rec["notes"].push_back(note);
  };
  // Tested first because an address held by this machine settles the matter whatever the router
  // reported.
  if (on_host) {
    verdict("public_ip_on_host",
            "La IP publica esta en este mismo equipo: no hay NAT por medio, no hace falta abrir puertos ni usar relay.");
  } else if (wan) {
    if (is_private_or_cgn(*wan))
      verdict("router_wan_private_or_cgnat",
              "La WAN del router es privada/CGNAT (o tras otro NAT). No tienes IP pública directa en el router.");
    else if (external && *external == *wan)
      verdict("public_ip_on_router", "La WAN del router es pública y coincide con la IP vista desde Internet.");
    else
      verdict("wan_public_but_diff_from_external",
              "La WAN del router es pública pero distinta de la IP externa observada. Puede ser NAT aguas "
              "arriba/proxy/operador, multi-WAN o IPv6/DS-Lite.");
  } else {
    verdict("no_upnp_could_not_read_wan",
            "No se pudo leer la IP WAN por UPnP, NAT-PMP ni PCP (router sin UPnP, NAT-PMP ni PCP, o desactivados, o "
            "librería miniupnpc no instalada).");
    rec["notes"].push_back(external ? "IP externa observada: " + *external +
                                          ". Sin UPnP, NAT-PMP ni PCP no se puede confirmar si está en el router o en la red del ISP."
                                    : std::string("Tampoco se pudo obtener la IP externa desde un servicio público."));
  }
  // Names the protocol only when it was not UPnP, because the result key upnp_wan_ip would
  // otherwise suggest UPnP.
  if (reading && reading->protocol != "UPnP") rec["notes"].push_back("IP WAN leida por " + reading->protocol + ".");
  return rec;
}

}  // namespace ostrel
