/*
 * Gathers the periodic status message, saves a reduced copy of it for local readers, and keeps
 * count of the closures that tell this machine it no longer serves the account. Sources of facts
 * are optional: one that is unset or throws a std::exception is replaced by a fallback, so a
 * single failure does not cost the whole message. The diagnosis and link record pass through the
 * context's state, which lets later messages reuse them. guardar_estado combines a finished
 * message with the channel flags held in that state. anotar_cierre sets the `retirado` flag there,
 * and espera_reconexion reads it to choose the delay.
 */
#include "ostrel/websocket/estado.h"

#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel {

VELTRA_LOGGER(lc_estado, "websocket.estado")

namespace {

// A host fact: its value, or `fallback` when there is no source or it fails.
template <typename F, typename... Args>
Json fact(const F& source, Json fallback, const Args&... args) {
  // Calling an empty std::function would throw; testing it first keeps an unconfigured source out
  // of the log.
  if (!source) return fallback;
  try {
    return source(args...);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_estado(), "[estado] %s", e.what());
    return fallback;
  }
}

// A stored null counts as absent, so callers get their fallback in both cases.
Json state_or(const NotifyContext& ctx, const char* key, Json fallback) {
  auto v = ctx.state_get(key);
  return v && !v->is_null() ? *v : fallback;
}

// Null, a missing key, numeric zero and non-numeric values that json_truthy rejects all count as
// no traffic.
bool zero_or_absent(const Json& counters, const char* key) {
  auto it = counters.find(key);
  if (it == counters.end() || it->is_null()) return true;
  return it->is_number() ? it->get<double>() == 0 : !veltra::json_truthy(*it);
}

// Accepts counters given as text: "1234" becomes 1234. Text that does not start with a number
// makes std::stoll throw, which relay_traffic turns into an empty object.
long long as_integer(const Json& v) {
  if (v.is_number()) return v.get<long long>();
  return std::stoll(veltra::json_text(v));
}

}  // namespace

bool servidor_en_marcha(NotifyContext& ctx) {
  try {
    // Throwing sends a missing backend down the same path as a failing one: a warning and the
    // answer true, so doubt is not reported as a stopped server.
    if (!ctx.backend) throw std::runtime_error("sin backend de peers");
    return ctx.backend->is_running();
  } catch (const std::exception& e) {
    veltra::log_warning(lc_estado(), "no se pudo saber si el servidor esta en marcha: %s", e.what());
    return true;
  }
}

Json relay_traffic(NotifyContext& ctx) {
  Json counters;
  try {
    if (!ctx.facts.relay_counters) return Json::object();
    counters = ctx.facts.relay_counters();
    // Empty only when both directions are idle: rx 0 with tx 50 still yields {"rx": 0, "tx": 50}.
    if (!counters.is_object() || (zero_or_absent(counters, "rx") && zero_or_absent(counters, "tx")))
      return Json::object();
    Json out = Json::object();
    // The repeated test keeps a null or missing counter away from as_integer.
    out["rx"] = zero_or_absent(counters, "rx") ? 0 : as_integer(counters["rx"]);
    out["tx"] = zero_or_absent(counters, "tx") ? 0 : as_integer(counters["tx"]);
    return out;
  } catch (const std::exception& e) {
    veltra::log_debug(lc_estado(), "no se pudo leer el trafico del relay: %s", e.what());
    return Json::object();
  }
}

Json build_status_message(NotifyContext& ctx, bool include_diagnose) {
  // Read once, before the rest, because system_info takes it as an argument and the message
  // carries the same value.
  Json public_ip = fact(ctx.facts.public_ip, nullptr);
  // Without include_diagnose the stored diagnosis is reused, sparing the network lookups. A failed
  // source stores an empty object, which counts as present the next time.
  if (include_diagnose || !ctx.state_has("upnp")) ctx.state_set("upnp", fact(ctx.facts.diagnose, Json::object()));
  if (include_diagnose || !ctx.state_has("link")) ctx.state_set("link", fact(ctx.facts.link_info, Json::object()));
  Json users = Json::array();
  try {
    if (!ctx.backend) throw std::runtime_error("sin backend de peers");
    users = ctx.backend->connected_clients();
  } catch (const std::exception& e) {
    veltra::log_warning(lc_estado(), "connected_clients: %s", e.what());
    users = Json::array();
  }
  Json message = Json::object();
  message["type"] = "connected_users_update";
  message["system"] = fact(ctx.facts.system_info, Json::object(), public_ip);
  message["connected_users"] = std::move(users);
  message["ports_status"] = fact(ctx.facts.ports_status, Json::object());
  message["upnp"] = state_or(ctx, "upnp", Json::object());
  message["public_ip"] = public_ip;
  message["local_ip"] = fact(ctx.facts.local_ip, nullptr);
  message["link"] = state_or(ctx, "link", Json::object());
  message["device_type"] = ctx.settings.device_type();
  message["device_id"] = ctx.settings.device_id();
  message["agent_version"] = AGENT_VERSION;
  message["server_running"] = servidor_en_marcha(ctx);
  message["relay_traffic"] = relay_traffic(ctx);
  return message;
}

void guardar_estado(NotifyContext& ctx, const Json& message) {
  Json relay = Json::object();
  if (ctx.relay_status) {
    try {
      relay = ctx.relay_status();
      if (!relay.is_object()) relay = Json::object();
    } catch (const std::exception& e) {
      veltra::log_debug(lc_estado(), "estado del relay: %s", e.what());
      relay = Json::object();
    }
  }
  // Treats null like a missing key, so `link` and `upnp` get an empty object rather than null.
  auto from_message = [&](const char* key, Json fallback) {
    auto it = message.find(key);
    return it == message.end() || it->is_null() ? fallback : *it;
  };
  using namespace std::chrono;
  Json estado = Json::object();
  estado["ts"] = duration<double>(system_clock::now().time_since_epoch()).count();
  // The channel flags come from the shared state because the message does not carry them.
  estado["status_connected"] = veltra::json_truthy(state_or(ctx, "status_connected", false));
  estado["commands_connected"] = veltra::json_truthy(state_or(ctx, "commands_connected", false));
  estado["server_running"] = veltra::json_truthy(from_message("server_running", false));
  estado["public_ip"] = from_message("public_ip", nullptr);
  estado["local_ip"] = from_message("local_ip", nullptr);
  estado["link"] = from_message("link", Json::object());
  estado["upnp"] = from_message("upnp", Json::object());
  estado["relay"] = std::move(relay);
  // Declared outside the try block so that the handler can name it in the log.
  std::filesystem::path path;
  try {
    path = veltra::join_os(ctx.settings.data_dir(), ESTADO_FILE);
    // Rewritten every cycle and judged by its time stamp: no flush to disk
    // (8,640 a day wear the flash of small boards). The rename keeps it whole;
    // a power cut may leave the previous version, which reads as stale.
    veltra::WriteOptions options{veltra::MODE_0644};
    options.sync = false;
    veltra::write_file_atomic(path, estado.dump(), options);
  } catch (const std::exception& e) {
    veltra::log_debug(lc_estado(), "no se pudo guardar el estado en %s: %s", path.string(), e.what());
  }
}

void anotar_cierre(NotifyContext& ctx, std::optional<int> close_code) {
  // Other codes, and closures without a code, neither raise nor reset the count. The reset is done
  // by the status channel after a complete cycle, so two 4003 closures with a good cycle between
  // them do not add up.
  if (close_code != 4003) return;
  int count = 0;
  bool retire = false;
  ctx.state_update([&](Json& state) {
    auto it = state.find("rechazos_4003");
    count = (it != state.end() && it->is_number()) ? it->get<int>() + 1 : 1;
    state["rechazos_4003"] = count;
    // Makes retirement happen once. With a threshold of 2, the first closure stores 1, the second
    // stores 2 and retires, and a third stores 3 and is only logged.
    bool already = state.contains("retirado") && veltra::json_truthy(state["retirado"]);
    if (count >= RECHAZOS_PARA_RETIRARSE && !already) {
      state["retirado"] = true;
      retire = true;
    }
  });
  veltra::log_warning(lc_estado(), "Veltra dice que este equipo ya no es el servidor de la cuenta (%d/%d)", count,
                      RECHAZOS_PARA_RETIRARSE);
  // The callback runs after state_update has returned, not inside the update.
  if (!retire) return;
  veltra::log_warning(lc_estado(), "Este equipo ya no sirve la cuenta: se retira.");
  if (ctx.on_unlinked) {
    try {
      // The exception is contained because the channel calls this while handling a closure, and
      // schedules its reconnection afterwards.
      ctx.on_unlinked();
    } catch (const std::exception& e) {
      veltra::log_warning(lc_estado(), "al retirarse: %s", e.what());
    }
  }
}

// A retired machine keeps reconnecting, only with its own delay.
double espera_reconexion(const NotifyContext& ctx) {
  auto retirado = ctx.state_get("retirado");
  return retirado && veltra::json_truthy(*retirado) ? ctx.timings.espera_retirado : ctx.timings.reconnect_delay;
}

}  // namespace ostrel
