// The host's real sources of the channels' facts and the default peer backend.
#include "base/log.h"
#include "ostrel/netinfo.h"
#include "ostrel/netutil.h"
#include "ostrel/sysinfo.h"
#include "ostrel/upnp/upnp.h"
#include "ostrel/websocket/diagnose.h"
#include "ostrel/wireguard/tunnel.h"
#include "ostrel/websocket/context.h"

namespace ostrel {

namespace {
// The relay tunnel's interface, whose counters the status message reports.
constexpr const char* RELAY_INTERFACE = "wg-relay";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

HostFacts default_host_facts(const Settings& settings) {
  HostFacts f;
  // Asked by every status message, twice when it fails, and by the diagnosis:
  // looked up again only when it may have changed.
  auto public_address = std::make_shared<PublicAddressCache>(settings);
  auto cached = [public_address] { return public_address->get(); };
  f.public_ip = [cached] { return optional_text(cached()); };
  f.system_info = [settings, cached](const Json& public_ip) {
    return system_info(public_ip.is_string() ? std::optional<std::string>(public_ip.get<std::string>()) : std::nullopt,
                       settings, cached);
  };
  f.local_ip = [settings] { return optional_text(get_local_ip(settings)); };
  f.diagnose = [settings, cached] { return diagnose(settings, cached); };
  f.link_info = [] { return link_info(); };
  f.ports_status = [settings] {
    Json out = Json::object();
    for (const auto& [name, active] : ports_status(settings.upnp_conf())) out[name] = active;
    return out;
  };
  f.set_port_active = [settings](const std::string& port, bool active) {
    return set_port_active(settings.upnp_conf(), port, active);
  };
  f.there_is_connection = [settings] { return there_is_connection(3.0, settings); };
  f.relay_counters = [] {
    auto info = wireguard::handshake(RELAY_INTERFACE);
    Json out = Json::object();
    if (info.rx) out["rx"] = *info.rx;
    if (info.tx) out["tx"] = *info.tx;
    return out;
  };
  return f;
}

std::shared_ptr<wireguard::WireGuardBackend> default_backend(const Settings& settings) {
  return wireguard::get_backend(settings);
}

}  // namespace ostrel
