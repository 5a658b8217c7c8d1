/*
 * Decides whether this machine serves its clients directly or through the relay, carries the
 * decision out on the tunnel and remembers it. A provisioning answer, a pushed order, a plan
 * change or the periodic pass enters under op_mutex_. Where the network has the say, a diagnosis
 * is taken, corrected with what the ports service knows, and tested for a classification that
 * blocks incoming traffic. Changes of mode end in _go_relay, _go_direct or _retirarse, which act
 * on the tunnel first, then publish the state under state_mutex_, save the mode and notify the
 * host. The returned lines are user-facing text that callers concatenate.
 */
#include "ostrel/relay_mode.h"

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/strfmt.h"
#include "ostrel/websocket/diagnose.h"

VELTRA_LOGGER(lc_relay_mode, "relay_mode")

namespace ostrel {

using veltra::Json;
using veltra::strfmt;

namespace {

// The keys of this table are also the definition of "blocked": is_blocked() only asks whether a
// classification is listed here. Adding an entry therefore makes that classification lead to a
// relay request, not merely gain a text.
const std::map<std::string, std::string>& reasons() {
  static const std::map<std::string, std::string> table{
      {CGNAT, "el router no tiene IP pública propia (CGNAT)"},
      {NO_UPNP, "no se pudo abrir el puerto en el router (sin UPnP, NAT-PMP ni PCP)"},
      {WAN_DIFF, "hay otro NAT por encima del router (el operador)"},
      {UPNP_NO_PORT, "el router no deja abrir el puerto por UPnP"},
  };
  return table;
}

// A field of a map as text; empty when the value is not a map, lacks it or holds null.
std::string text_of(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return {};
  return veltra::json_text(map[key]);
}

// An endpoint that is null or empty text counts as missing, so such an answer is never passed on
// as a usable relay record.
bool has_endpoint(const Json& record) { return !text_of(record, "endpoint").empty(); }

// Lets a decision append the lines of the step it ends with and return the result in one
// expression. `b` must not be `a` itself, because insert() may not take iterators into its own
// vector.
Lines& operator+=(Lines& a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Steady rather than wall-clock time: diagnosis ages and the tunnel's grace period are differences
// between two readings, and setting the system clock must not stretch or shrink them.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool is_blocked(const std::string& classification) { return reasons().count(classification) > 0; }

bool needs_relay(const std::optional<Json>& diagnosis) {
  if (!diagnosis || !diagnosis->is_object() || diagnosis->empty()) return false;
  // A public address on the host itself outranks the classification: with host_public_ip filled
  // in, even a CGNAT reading gives false.
  if (diagnosis->contains("host_public_ip") && veltra::json_truthy((*diagnosis)["host_public_ip"])) return false;
  return is_blocked(text_of(*diagnosis, "classification"));
}

std::string relay_reason(const std::optional<Json>& diagnosis) {
  auto it = reasons().find(diagnosis ? text_of(*diagnosis, "classification") : std::string());
  return it != reasons().end() ? it->second : "la red no admite conexiones entrantes";
}

// Both ids must be known and differ before another device is reported. If either is blank after
// trimming the answer is nothing, so a machine without an id yet is not made to step aside.
std::optional<std::string> equipo_ajeno(const Settings& settings, const Provisioning& provisioning) {
  std::string registered = veltra::trim(provisioning.device_id);
  if (registered.empty()) return std::nullopt;
  std::string mine = veltra::trim(settings.device_id());
  if (mine.empty() || registered == mine) return std::nullopt;
  return registered;
}

// The settings are captured by value, so the returned function stays usable after the caller's
// object is gone.
std::function<Json()> default_diagnose(const Settings& settings) {
  return [settings] { return diagnose(settings); };
}

// ---------------------------------------------------------------- coordinator

RelayCoordinator::RelayCoordinator(Settings settings, wireguard::WireGuardBackend* backend, Options options)
    : settings_(std::move(settings)),
      api_(std::move(options.api)),
      port_status_(std::move(options.port_status)),
      on_change_(std::move(options.on_change)),
      on_replaced_(std::move(options.on_replaced)),
      diagnose_(options.diagnose ? std::move(options.diagnose) : default_diagnose(settings_)),
      tunnel_(options.tunnel ? std::move(options.tunnel) : std::make_shared<RelayTunnel>(settings_, backend)),
      clock_(options.clock ? std::move(options.clock) : Clock(steady_seconds)),
      on_step_(std::move(options.on_step)) {}

double RelayCoordinator::_now() const { return clock_(); }

// A progress callback that throws is logged and ignored, so it cannot abort the decision that is
// reporting its step.
void RelayCoordinator::_step(const std::string& step) const {
  if (!on_step_) return;
  try {
    on_step_(step);
  } catch (const std::exception& e) {
    veltra::log_info(lc_relay_mode(), "on_step falló: %s", e.what());
  }
}

std::optional<std::string> RelayCoordinator::mode() const {
  std::lock_guard lock(state_mutex_);
  return mode_;
}
std::optional<Json> RelayCoordinator::relay_info() const {
  std::lock_guard lock(state_mutex_);
  return relay_info_;
}
std::optional<std::string> RelayCoordinator::last_error() const {
  std::lock_guard lock(state_mutex_);
  return last_error_;
}
std::optional<std::string> RelayCoordinator::relay_refused() const {
  std::lock_guard lock(state_mutex_);
  return refused_;
}
std::optional<Json> RelayCoordinator::last_diagnose() const {
  std::lock_guard lock(state_mutex_);
  return last_diagnose_;
}
std::optional<AccountPlan> RelayCoordinator::plan() const {
  std::lock_guard lock(state_mutex_);
  return plan_;
}

// Takes state_mutex_, which is not recursive: calling this, or an accessor such as mode() or
// plan(), with that mutex already held would deadlock. That is why the decisions below lock it in
// small scopes of their own.
void RelayCoordinator::_set_error(const std::string& error) {
  std::lock_guard lock(state_mutex_);
  last_error_ = error;
}

bool RelayCoordinator::auto_direct() const {
  return settings_.relay_auto_direct();
}

// An unknown plan does not exclude the relay; only a received plan with relay off does. Until one
// arrives, enabled() depends on the setting alone.
bool RelayCoordinator::plan_excludes_relay() const {
  auto plan = this->plan();
  return plan && !plan->relay;
}

bool RelayCoordinator::enabled() const {
  if (plan_excludes_relay()) return false;
  return settings_.relay_enabled();
}

// The tunnel is queried before state_mutex_ is taken, so readers of the published state are not
// held up meanwhile. A mode not yet decided is reported as direct.
Json RelayCoordinator::status() {
  Json record = tunnel_->status();
  std::lock_guard lock(state_mutex_);
  record["mode"] = mode_.value_or(DIRECT);
  record["relay_name"] = relay_info_ && relay_info_->contains("name") ? (*relay_info_)["name"] : Json(nullptr);
  record["client_endpoint"] =
      relay_info_ && relay_info_->contains("client_endpoint") ? (*relay_info_)["client_endpoint"] : Json(nullptr);
  return record;
}

// A max_age of 0 forces a new diagnosis; otherwise the last one is reused while strictly younger
// than max_age. With FRESH_ENOUGH at 60, a diagnosis finished at second 100 still serves at 150
// (age 50) but is repeated at 160 (age 60). If the diagnosis throws, the previous one and its time
// stay as they were.
Json RelayCoordinator::check_network(double max_age) {
  std::lock_guard op(op_mutex_);
  if (max_age != 0) {
    std::lock_guard lock(state_mutex_);
    if (last_diagnose_ && _now() - diagnose_at_ < max_age) return *last_diagnose_;
  }
  _step("network");
  // Runs without state_mutex_, since it can take seconds and the accessors must keep answering.
  // The time is stamped afterwards, so the age counts from the end of the diagnosis.
  Json diagnosis = _con_el_puerto(diagnose_());
  std::lock_guard lock(state_mutex_);
  last_diagnose_ = diagnosis;
  diagnose_at_ = _now();
  return diagnosis;
}

// The diagnosis looks only at the WAN address; a router can answer UPnP and
// still refuse the mapping, which from outside is the same as no UPnP.
Json RelayCoordinator::_con_el_puerto(const Json& diagnosis) {
  // Only the classification that would otherwise mean "directly reachable" is corrected; the
  // others pass through unchanged.
  if (text_of(diagnosis, "classification") != PUBLIC_ON_ROUTER || !port_status_) return diagnosis;
  std::optional<Json> ports;
  try {
    ports = port_status_();
  } catch (const std::exception& e) {
    veltra::log_info(lc_relay_mode(), "no se pudo leer el estado de los puertos: %s", e.what());
    return diagnosis;
  }
  if (!ports || !ports->is_object() || ports->empty() || !veltra::json_truthy(ports->value("router", Json(false))))
    return diagnosis;
  const Json opened = ports->value("opened", Json::array());
  const Json errors = ports->value("errors", Json::array());
  // One opened port is enough to keep the diagnosis, even beside errors, and nothing opened
  // without an error proves nothing either. With a router found, opened [] and one entry in
  // errors, the classification becomes UPNP_NO_PORT, which needs_relay() treats as blocked.
  if (veltra::json_truthy(opened) || !veltra::json_truthy(errors)) return diagnosis;
  veltra::log_info(lc_relay_mode(), "el router no abre el puerto por UPnP: %s", errors.dump());
  Json corrected = diagnosis;
  corrected["classification"] = UPNP_NO_PORT;
  if (!corrected.contains("notes") || !corrected["notes"].is_array()) corrected["notes"] = Json::array();
  corrected["notes"].push_back(
      "El router tiene IP publica y responde al UPnP, pero no acepta abrir el puerto. Desde fuera no entra nadie: "
      "hace falta relay.");
  return corrected;
}

// Only a no-UPnP reading needs a second opinion, since silence may be a passing failure; the other
// blocking classifications are accepted at once. The repeated check_network() overwrites the
// stored diagnosis, so apply() and reevaluate() hand last_diagnose() to request_relay() instead of
// their own earlier copy.
bool RelayCoordinator::_needs_relay_confirmed(const Json& diagnosis) {
  if (!needs_relay(diagnosis)) return false;
  if (text_of(diagnosis, "classification") != NO_UPNP) return true;
  // The ports service searches for the router on its own: when its last
  // search found none either, that is the second reading, and nobody waits
  // for a third search to time out.
  if (port_status_) {
    std::optional<Json> ports;
    try {
      ports = port_status_();
    } catch (const std::exception& e) {
      veltra::log_info(lc_relay_mode(), "no se pudo leer el estado de los puertos: %s", e.what());
    }
    // The key has to be present: a status without "router" says nothing about a search, and then
    // the diagnosis is repeated below.
    if (ports && ports->is_object() && ports->contains("router") && !veltra::json_truthy((*ports)["router"])) {
      veltra::log_info(lc_relay_mode(), "sin respuesta UPnP; el servicio de puertos tampoco encontro el router");
      return true;
    }
  }
  veltra::log_info(lc_relay_mode(), "sin respuesta UPnP; se repite el diagnostico antes de pedir relay");
  return needs_relay(check_network());
}

// The order matters. The ownership test comes first, so a replaced machine neither touches its key
// nor registers with the relay. The plan is stored before enabled() reads it, and an answer
// without a plan keeps the earlier one. The key is checked before _confirmar_clave() or
// request_relay() sends its public half to the backend.
Lines RelayCoordinator::apply(const Provisioning& provisioning) {
  std::lock_guard op(op_mutex_);
  if (auto other = equipo_ajeno(settings_, provisioning)) return _retirarse(*other);
  if (provisioning.plan) {
    std::lock_guard lock(state_mutex_);
    plan_ = provisioning.plan;
  }
  if (tunnel_->ensure_key_for(provisioning.credentials.device_token))
    veltra::log_info(lc_relay_mode(), "clave del tunel rehecha: la anterior era de otro servidor");
  Lines lines;
  // A relay record from the backend is followed without consulting enabled() or the local network;
  // those only count for the direct case and after a refusal.
  if (provisioning.mode == RELAY && provisioning.relay) {
    try {
      return _go_relay(_confirmar_clave(*provisioning.relay));
    } catch (const RelayRefused& refusal) {
      // A stored relay record the backend no longer honours: decided as
      // for a direct machine, with the refusal remembered.
      lines = _relay_rehusado(refusal);
    }
  }
  if (!enabled()) return lines += _go_direct(true);
  Json diagnosis = check_network(FRESH_ENOUGH);
  if (_needs_relay_confirmed(diagnosis)) return lines += request_relay(last_diagnose());
  return lines += _go_direct();
}

// Records the refusal in both refused_ and last_error_; going direct clears neither, and only a
// successful _go_relay() does. The tunnel is taken down only if the published mode is relay, so a
// refusal on a direct machine just leaves its message.
Lines RelayCoordinator::_relay_rehusado(const RelayRefused& refusal) {
  {
    std::lock_guard lock(state_mutex_);
    refused_ = refusal.what();
    last_error_ = refusal.what();
  }
  veltra::log_warning(lc_relay_mode(), "el backend no admite el relay para este equipo: %s", refusal.what());
  Lines lines{std::string("El backend no admite el relay para este equipo: ") + refusal.what()};
  if (mode() == RELAY) lines += _go_direct(true);
  return lines;
}

// The relay knows servers by key; a key replaced since the last request would
// leave the relay waiting for the old one forever. Re-registering keeps the
// port and tunnel address.
Json RelayCoordinator::_confirmar_clave(const Json& info) {
  if (!api_) return info;
  Json result;
  try {
    // Three outcomes: a refusal is rethrown for the caller to act on, any other failure falls back
    // to the stored record so that an unreachable backend does not stop the relay, and an answer
    // with an endpoint replaces the stored record. RelayRefused must be caught first, because it
    // derives from std::exception and the general handler would swallow it.
    result = api_->relay_enable(tunnel_->public_key());
  } catch (const RelayRefused&) {
    throw;
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_info(lc_relay_mode(), "no se pudo confirmar en el relay la clave de este equipo: %s", e.what());
    return info;
  }
  if (has_endpoint(result)) return result;
  veltra::log_info(lc_relay_mode(), "el backend no devolvio los datos del relay; se usan los guardados");
  return info;
}

// Only a refusal can change the mode on failure, through _relay_rehusado(). An unreachable backend
// or a record without endpoint leaves mode and tunnel as they were and sets last_error_.
Lines RelayCoordinator::request_relay(const std::optional<Json>& diagnosis) {
  std::lock_guard op(op_mutex_);
  Lines lines{"Se activa el modo relay: " + relay_reason(diagnosis ? diagnosis : last_diagnose()) + "."};
  if (!api_) return lines += {"Este servicio no puede pedir el relay; hazlo desde la app."};
  _step("relay");
  Json result;
  try {
    result = api_->relay_enable(tunnel_->public_key());
  } catch (const RelayRefused& refusal) {
    // Its returned lines are dropped on purpose of wording only: the line below reports the same
    // refusal, while the call is needed for its effect on state and tunnel.
    _relay_rehusado(refusal);
    return lines += {std::string("No se pudo activar el modo relay: ") + refusal.what()};
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_error(lc_relay_mode(), "no se pudo activar el modo relay: %s", e.what());
    return lines += {std::string("No se pudo activar el modo relay: ") + e.what()};
  }
  if (!has_endpoint(result)) {
    _set_error("el backend no devolvió los datos del relay");
    return lines += {"El backend no devolvió los datos del relay."};
  }
  return lines += _go_relay(result);
}

// The backend is told before the tunnel goes down, but its failure does not keep the machine on
// the relay: the error is noted and _go_direct() runs anyway.
Lines RelayCoordinator::release_relay() {
  std::lock_guard op(op_mutex_);
  if (!api_) return _go_direct();
  Lines lines;
  try {
    api_->relay_disable();
    lines.push_back("Puerto liberado en el relay.");
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_error(lc_relay_mode(), "no se pudo liberar el relay: %s", e.what());
    lines.push_back(std::string("No se pudo avisar al backend: ") + e.what());
  }
  return lines += _go_direct();
}

// Nothing is published, saved or notified unless enable() succeeds, so after a failure the
// previous mode still stands. On success the old error and refusal are cleared and the grace
// period for the first handshake starts.
Lines RelayCoordinator::_go_relay(const Json& info) {
  Lines lines;
  try {
    lines = tunnel_->enable(info);
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_error(lc_relay_mode(), "no se pudo levantar el túnel al relay: %s", e.what());
    return {std::string("No se pudo levantar el túnel al relay: ") + e.what()};
  }
  {
    std::lock_guard lock(state_mutex_);
    mode_ = RELAY;
    relay_info_ = info;
    last_error_.reset();
    refused_.reset();
  }
  _recordar_modo(RELAY, info);
  tunel_desde_ = _now();
  _notify(lines);
  return lines;
}

// Direct is published and saved even if disable() throws; the failure then shows in last_error_
// and in the lines. `quiet` drops only the closing sentence about clients, which is also left out
// when disable() had nothing to report.
Lines RelayCoordinator::_go_direct(bool quiet) {
  Lines lines;
  try {
    lines = tunnel_->disable();
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_error(lc_relay_mode(), "no se pudo parar el túnel al relay: %s", e.what());
    lines = {std::string("No se pudo parar el túnel al relay: ") + e.what()};
  }
  if (!lines.empty() && !quiet) lines.push_back("Los clientes vuelven a conectar directamente a tu conexión.");
  {
    std::lock_guard lock(state_mutex_);
    mode_ = DIRECT;
    relay_info_.reset();
  }
  _recordar_modo(DIRECT, std::nullopt);
  _notify(lines);
  return lines;
}

// Called after the new state is published, because the callback receives the mode read back here.
// An exception from the host is logged only: the decision has already been applied.
void RelayCoordinator::_notify(const Lines& lines) {
  if (!on_change_) return;
  try {
    on_change_(mode().value_or(DIRECT), lines);
  } catch (const std::exception& e) {
    veltra::log_info(lc_relay_mode(), "on_change falló: %s", e.what());
  }
}

// While the tunnel is up, the relay can deliver here the traffic of clients
// that now belong to the other device: that is what must stop.
Lines RelayCoordinator::_retirarse(const std::string& other) {
  veltra::log_warning(lc_relay_mode(), "este equipo ya no es el servidor de la cuenta (ahora lo sirve %s): se aparta",
                      other);
  Lines lines{"Este equipo ya no es el que sirve tu servidor Veltra: ahora lo hace otro. Se deja de servir aquí."};
  // The configured() test covers a tunnel file left by an earlier run, when this process has not
  // yet published a relay mode.
  if (mode() == RELAY || tunnel_->configured()) {
    try {
      lines += tunnel_->disable();
    } catch (const std::exception& e) {
      veltra::log_info(lc_relay_mode(), "no se pudo bajar el túnel al relay: %s", e.what());
      lines.push_back(std::string("No se pudo bajar el túnel al relay: ") + e.what());
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    mode_ = DIRECT;
    relay_info_.reset();
  }
  _recordar_modo(DIRECT, std::nullopt);
  tunel_desde_.reset();
  if (on_replaced_) {
    try {
      on_replaced_(other);
    } catch (const std::exception& e) {
      veltra::log_info(lc_relay_mode(), "on_replaced falló: %s", e.what());
    }
  }
  _notify(lines);
  return lines;
}

// Entering the relay needs the confirmed reading, while staying on it needs only one blocked
// reading, as nothing would change. A tunnel found down is raised from the stored record, or from
// its existing file when adopt() had no record to load.
Lines RelayCoordinator::reevaluate() {
  std::lock_guard op(op_mutex_);
  Json diagnosis = check_network(FRESH_ENOUGH);
  const bool relayed = mode() == RELAY;
  const bool needed = relayed ? needs_relay(diagnosis) : _needs_relay_confirmed(diagnosis);
  if (needed && !enabled()) return {"La red no admite conexiones entrantes y el plan no incluye relay."};
  if (needed && relayed) {
    if (!tunnel_->is_up()) {
      if (auto info = relay_info()) return _go_relay(*info);
      if (tunnel_->ensure_up()) return {"Túnel al relay levantado de nuevo."};
    }
    return {"La red sigue necesitando relay."};
  }
  if (needed) return request_relay(last_diagnose());
  if (!relayed) return {"La red admite conexiones directas; ya se servía así."};
  if (!api_)
    return {"La red admite conexiones directas, pero este servicio no puede avisar al backend: hay que abrir la app."};
  return release_relay();
}

Lines RelayCoordinator::handle_plan(const Json& message) {
  std::optional<AccountPlan> plan = message.is_object() && message.contains("plan") ? parse_plan(message["plan"])
                                                                                     : std::nullopt;
  if (!plan) return {};
  std::lock_guard op(op_mutex_);
  // Read before the new plan is stored, so that only a change from not allowed to allowed triggers
  // a re-evaluation. With the setting on and the mode direct, relay=false followed by relay=true
  // does; a plan that loses the relay is just stored here.
  const bool was_enabled = enabled();
  {
    std::lock_guard lock(state_mutex_);
    plan_ = plan;
  }
  veltra::log_info(lc_relay_mode(), "plan actualizado: %s (relay=%s)", plan->name, plan->relay);
  if (enabled() && !was_enabled && mode() != RELAY) return reevaluate();
  return {};
}

// A message without an action, or one that is not an object, counts as "reconfigure". An order
// carrying a relay record is applied as it comes; without one, refresh() asks the backend for the
// current provisioning.
Lines RelayCoordinator::handle_order(const Json& message) {
  const Json order = message.is_object() ? message : Json::object();
  std::string action = text_of(order, "action");
  if (action.empty()) action = "reconfigure";
  std::lock_guard op(op_mutex_);
  veltra::log_info(lc_relay_mode(), "orden de relay recibida: %s", action);
  if (action == "disable" || action == "direct") return _go_direct();
  if (!order.contains("relay") || !veltra::json_truthy(order["relay"])) return refresh(action);
  return _go_relay(order["relay"]);
}

Lines RelayCoordinator::refresh(const std::string& action) {
  std::lock_guard op(op_mutex_);
  veltra::log_info(lc_relay_mode(), "reconfigurando el modo de conexión (%s)", action);
  if (!api_) {
    _set_error("sin sesión para consultar el backend");
    return {"No se puede consultar el backend desde este servicio."};
  }
  Json provisioning;
  try {
    provisioning = api_->provisioning();
  } catch (const std::exception& e) {
    _set_error(e.what());
    veltra::log_error(lc_relay_mode(), "no se pudo leer el provisioning: %s", e.what());
    return {std::string("No se pudo consultar el backend: ") + e.what()};
  }
  // apply() locks op_mutex_ again, which works because the mutex is recursive.
  return apply(parse_provisioning(provisioning));
}

// Publishes the mode found on disk without raising the tunnel. Relay needs the tunnel file and no
// saved note of direct: file plus saved direct gives direct, and saved relay without the file
// gives direct too. The record is kept only for relay, and its endpoint and MTU are handed to the
// tunnel again for new client files.
std::string RelayCoordinator::adopt() {
  std::lock_guard op(op_mutex_);
  std::string mode = tunnel_->configured() ? RELAY : DIRECT;
  std::optional<Json> info;
  // A machine that has never noted its mode keeps to the tunnel file alone.
  if (auto saved = leer_modo_guardado(settings_)) {
    if (saved->mode == DIRECT) mode = DIRECT;
    if (mode == RELAY) info = saved->relay;
  }
  if (info) tunnel_->set_client_defaults(text_of(*info, "client_endpoint"), relay_client_mtu(*info));
  std::lock_guard lock(state_mutex_);
  mode_ = mode;
  relay_info_ = info;
  return mode;
}

void RelayCoordinator::_recordar_modo(const std::string& mode, const std::optional<Json>& info) {
  guardar_modo(settings_, mode, info);
}

void RelayCoordinator::pedir_revision(const std::optional<std::string>& reason) {
  if (reason && !reason->empty())
    veltra::log_info(lc_relay_mode(), "se pide revisar el modo de conexion: %s", *reason);
  // Takes no lock, so the caller never waits for a decision. The note is consumed by the next
  // watchdog() pass that finds the mode direct; passes in relay mode leave it set.
  revisar_ya_ = true;
}

// A fallen tunnel, or one adopted from disk without a known start, gets no grace.
bool RelayCoordinator::_tunel_mudo() {
  Json status = tunnel_->status();
  if (veltra::json_truthy(status.value("online", Json(false)))) return false;
  if (!veltra::json_truthy(status.value("up", Json(false)))) return true;
  if (tunel_desde_ && _now() - *tunel_desde_ < GRACIA_SALUDO) return false;
  return true;
}

Lines RelayCoordinator::watchdog() {
  std::lock_guard op(op_mutex_);
  if (mode() == RELAY) {
    Lines lines;
    if (_tunel_mudo()) {
      veltra::log_warning(lc_relay_mode(),
                          "el túnel al relay lleva %d s sin saludo: puede que el relay no conozca esta clave. Se "
                          "vuelve a dar de alta.",
                          static_cast<int>(GRACIA_SALUDO));
      if (auto info = relay_info()) {
        try {
          // Registers the key again before raising the tunnel, since a relay that does not know
          // this key would never answer its handshake. Without a stored record the existing tunnel
          // file is all there is to raise.
          lines += tunnel_->enable(_confirmar_clave(*info));
        } catch (const RelayRefused& refusal) {
          return lines += _relay_rehusado(refusal);
        }
      } else if (tunnel_->ensure_up()) {
        lines.push_back("Túnel al relay levantado de nuevo.");
      }
    }
    if (!api_) return lines;
    if (needs_relay(check_network())) {
      direct_streak_ = 0;
      return lines;
    }
    // With CONFIRM_TICKS at 2, the first direct reading makes the streak 1 and returns; the second
    // makes it 2 and goes on. A blocked reading in between sets it back to 0. Without auto_direct
    // the streak is not reset, so the notice repeats on each further direct reading.
    if (++direct_streak_ < CONFIRM_TICKS) return lines;
    if (!auto_direct())
      return lines += {"El router ya admite conexiones directas. El relay sigue activo: cambiar de modo obliga a los "
                       "clientes a descargar otra vez su configuración."};
    direct_streak_ = 0;
    return lines += release_relay();
  }

  // Read and cleared in one atomic step, so a request arriving during this pass is kept for the
  // next one.
  const bool urgent = revisar_ya_.exchange(false);
  if (!enabled() || !api_) return {};
  Json diagnosis = check_network();
  if (!needs_relay(diagnosis)) {
    blocked_streak_ = 0;
    return {};
  }
  // A requested review skips the wait for a second pass, but a no-UPnP reading must still be
  // confirmed.
  if (urgent && _needs_relay_confirmed(diagnosis)) {
    blocked_streak_ = 0;
    return request_relay(diagnosis);
  }
  if (++blocked_streak_ < CONFIRM_TICKS) return {};
  // Reset before the request, so that after a failed one two more blocked readings are needed
  // before the next periodic attempt.
  blocked_streak_ = 0;
  return request_relay(diagnosis);
}

// ---------------------------------------------------------------- service

RelayService::RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval)
    : RelayService(std::move(coordinator), interval, "RelayService") {}

RelayService::RelayService(std::shared_ptr<RelayCoordinator> coordinator, double interval, std::string name)
    : ThreadService(std::move(name), interval), coordinator_(std::move(coordinator)) {}

// The thread has to end here, while coordinator_ and this class's tick() still exist; the base
// destructor runs after both are gone.
RelayService::~RelayService() { stop_and_wait(); }

void RelayService::tick() {
  for (const auto& line : coordinator_->watchdog()) veltra::log_info(lc_relay_mode(), "[relay] %s", line);
}

}  // namespace ostrel
