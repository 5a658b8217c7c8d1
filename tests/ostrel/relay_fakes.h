/*
 * Lets the coordinator run without network, WireGuard or backend, by replacing the two objects it
 * acts through. A test sets the public fields beforehand to choose answers and failures, runs the
 * coordinator, then reads back the recorded calls and keys. Both fakes note a request before they
 * fail it, so refused attempts can be counted too. The tunnel fake also keeps a small state of its
 * own, which later calls and status() report. The two record builders return fresh Json each time,
 * so a test may alter one freely.
 */
#pragma once
// Stand-ins for the connection-mode coordinator's collaborators: a relay
// tunnel that only records what it is asked to do, a scripted backend, and
// the relay and diagnosis records they pass around.

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "ostrel/relay.h"
#include "ostrel/relay_mode.h"
#include "ostrel/wireguard/tunnel.h"

namespace ostrel::testing {

using veltra::Json;

// With the closing "=" the key has 44 characters, the length of 32 bytes in base64. RELAY_KEY is
// built from this string, so the order of the two definitions matters.
inline const std::string KEY_A(43, 'A');
inline const std::string RELAY_KEY = KEY_A + "=";

// Both endpoints can be chosen, so a test that has two records in play can tell by the address
// which one was used.
inline Json relay_record(const std::string& endpoint = "198.51.100.7:51999", const std::string& client = "198.51.100.7:40001") {
  return Json{{"endpoint", endpoint},          {"public_key", RELAY_KEY}, {"tunnel_ip", "10.99.0.2"},
              {"tunnel_mtu", 1420},            {"tunnel_network", "10.99.0.0/16"},
              {"client_mtu", 1340},            {"client_endpoint", client},
              {"name", "relay-1"}};
}

// With host_public set, the machine itself holds a public address, and even a CGNAT classification
// then asks for no relay.
inline Json reading(const std::string& classification, bool host_public = false) {
  return Json{{"upnp_wan_ip", nullptr},
              {"external_ip", nullptr},
              {"classification", classification},
              {"host_public_ip", host_public},
              {"notes", Json::array()}};
}

// Records what the coordinator asks of the tunnel; "up" follows enable/disable.
class FakeTunnel : public RelayTunnel {
 public:
  explicit FakeTunnel(const Settings& s) : RelayTunnel(s) {}
  std::vector<std::string> calls;
  // Atomic: status() is read from other threads while a decision runs.
  std::atomic<bool> up{false}, conf{false}, online{false};
  // replace_key is what ensure_key_for answers; fail_enable makes enable() throw.
  bool replace_key = false, fail_enable = false;
  std::optional<Json> info;

  std::string public_key() override { return "PUBKEY-OF-THIS-MACHINE"; }
  bool ensure_key_for(const std::string& owner) override {
    calls.push_back("ensure_key_for " + owner);
    return replace_key;
  }
  Lines enable(const Json& record) override {
    calls.push_back("enable " + record.value("endpoint", std::string("?")));
    // Both throws come before the state changes, so a failed enable leaves up, conf and info as
    // they were.
    if (fail_enable) throw wireguard::TunnelError("wg-quick up: fallo");
    validate_relay_info(record);
    up = conf = true;
    info = record;
    return {"Túnel al relay levantado (" + record.value("endpoint", std::string()) + ")."};
  }
  Lines disable() override {
    calls.push_back("disable");
    // The stop line is given only if the tunnel was up, so a second disable adds no line. conf
    // stays set, as a tunnel file left on disk would.
    bool was = up;
    up = false;
    return was ? Lines{"Túnel al relay detenido."} : Lines{};
  }
  bool ensure_up() override {
    calls.push_back("ensure_up");
    // True means this call raised the tunnel; one that is not configured, or is already up, gives
    // false.
    if (!conf || up) return false;
    up = true;
    return true;
  }
  bool is_up() override { return up; }
  bool configured() const override { return conf; }
  Json status() override {
    return Json{{"online", online.load()}, {"configured", conf.load()}, {"interface", "wg-relay"}, {"up", up.load()}};
  }
};

class FakeApi : public CoordinatorApi {
 public:
  // When emptied, relay_enable answers a JSON null: a reply that carries no record, as opposed to
  // a failure.
  std::optional<Json> enable_answer = relay_record();
  std::optional<std::string> enable_error, disable_error, provisioning_error;
  std::optional<std::string> enable_refusal;  // the backend will not relay this machine
  Json provisioning_answer = Json::object();
  std::vector<std::string> enable_keys;
  int disables = 0;

  Json provisioning() override {
    if (provisioning_error) throw std::runtime_error(*provisioning_error);
    return provisioning_answer;
  }
  Json relay_enable(const std::string& public_key) override {
    enable_keys.push_back(public_key);
    // A refusal has its own exception type and is tested before the general error, so it wins when
    // both are set.
    if (enable_refusal) throw RelayRefused(*enable_refusal);
    if (enable_error) throw std::runtime_error(*enable_error);
    return enable_answer.value_or(Json(nullptr));
  }
  void relay_disable() override {
    ++disables;
    if (disable_error) throw std::runtime_error(*disable_error);
  }
};

}  // namespace ostrel::testing
