#include "ostrel/websocket/diagnose.h"

#include <QHostAddress>

#include "base/files.h"
#include "base/http.h"
#include "ostrel/netutil.h"
#include "ostrel/upnp/upnp.h"

namespace ostrel {

using veltra::Json;

std::optional<std::string> get_external_ip(double timeout, const Settings& settings) {
  veltra::HttpOptions opts;
  opts.timeout = timeout;
  for (const auto& url : echo_urls(settings, false)) {
    auto res = veltra::http_get(url, opts);
    if (!res.ok()) continue;
    std::string text = veltra::trim(res.body);
    if (is_ip_address(text)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> get_upnp_wan_ip(double timeout) {
  try {
    std::vector<UpnpDevice> devices = igd_client().discover();
    // Nobody answered the search: the library's own search below would wait
    // as long again for the same silence.
    if (devices.empty()) return std::nullopt;
    if (auto igd = wan_service_of(devices)) {
      auto out = igd->call("GetExternalIPAddress", {});
      auto it = out.find("NewExternalIPAddress");
      if (it != out.end() && is_ip_address(it->second)) return it->second;
    }
  } catch (const std::exception&) {
  }
  try {
    auto ip = igd_client().library_wan_ip(static_cast<int>(timeout * 1000));
    if (ip && is_ip_address(*ip)) return ip;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_private_or_cgn(const std::string& address) {
  if (!is_ip_address(address)) throw std::invalid_argument("no es una dirección IP: " + address);
  QHostAddress a(QString::fromStdString(address));
  if (a.protocol() != QAbstractSocket::IPv4Protocol) return false;
  quint32 ip = a.toIPv4Address();
  auto in = [ip](quint32 net, int bits) { return bits == 0 || (ip >> (32 - bits)) == (net >> (32 - bits)); };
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
  return local_addresses(settings).count(*external_ip) > 0;
}

Json diagnose(const Settings& settings, const std::function<std::optional<std::string>()>& external_ip) {
  auto wan = get_upnp_wan_ip();
  auto external = external_ip ? external_ip() : get_external_ip(3.0, settings);
  bool on_host = host_public_ip(external, settings);
  Json rec = Json::object();
  rec["upnp_wan_ip"] = wan ? Json(*wan) : Json(nullptr);
  rec["external_ip"] = external ? Json(*external) : Json(nullptr);
  rec["classification"] = "";
  rec["host_public_ip"] = on_host;
  rec["notes"] = Json::array();
  auto verdict = [&rec](const char* classification, const char* note) {
    rec["classification"] = classification;
    rec["notes"].push_back(note);
  };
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
            "No se pudo leer la IP WAN por UPnP (router sin UPnP, UPnP desactivado, o librería miniupnpc no "
            "instalada).");
    rec["notes"].push_back(external ? "IP externa observada: " + *external +
                                          ". Sin UPnP no se puede confirmar si está en el router o en la red del ISP."
                                    : std::string("Tampoco se pudo obtener la IP externa desde un servicio público."));
  }
  return rec;
}

}  // namespace ostrel
