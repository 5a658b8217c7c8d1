#include "ostrel/websocket/ordenes.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "ostrel/record_fields.h"
#include "ostrel/service.h"
#include "ostrel/websocket/backend_posts.h"
#include "ostrel/websocket/estado.h"
#include "ostrel/wireguard/backend.h"

namespace ostrel {

VELTRA_LOGGER(lc_ordenes, "websocket.ordenes")

namespace {

// Orders are small; anything nested deeper than this is not one.
constexpr int kMaxDepth = 32;

class OrderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool has_value(const Json& order, const char* key) {
  auto it = order.find(key);
  return it != order.end() && !it->is_null();
}

std::string text_or(const Json& order, const char* key, const std::string& fallback = "") {
  return has_value(order, key) ? veltra::json_text(order.at(key)) : fallback;
}

// The order's client name. It becomes a file name and travels to the peer
// backend's commands: only a plain name is accepted here, whatever the backend
// checks again.
std::string order_name(const Json& order) {
  if (!has_value(order, "name")) throw OrderError("falta el nombre del cliente ('name')");
  std::string name = veltra::json_text(order.at("name"));
  bool bad = name.empty() || name == "." || name == ".." || name.size() > 255;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  if (bad) throw OrderError("Nombre de cliente no valido: " + py_repr(order.at("name")));
  return name;
}

// The order's own token, else the device token.
std::string order_token(const NotifyContext& ctx, const Json& order) {
  std::string token = text_or(order, "token");
  return token.empty() ? ctx.device_token : token;
}

Json post(NotifyContext& ctx, const std::string& path, const FormFields& fields,
          const std::map<std::string, FormFile>& files = {}) {
  return send_post_request(ctx.settings.http_url(path), fields, files, {}, ctx.timings.post_timeout,
                           ctx.settings.verify_ssl());
}

std::string answer_text(const Json& answer) {
  return answer.is_string() ? answer.get<std::string>() : py_repr(answer);
}

// Validities beyond this many days (either sign) are not meant: the default
// is taken instead.
constexpr long long kMaxDays = 100000;

int days_of(const Json& order) {
  if (!has_value(order, "days_expiration")) return 365;
  const Json& v = order.at("days_expiration");
  long long days = 0;
  if (v.is_number_unsigned()) {
    // above the signed range the conversion would wrap round
    days = v.get<unsigned long long>() > static_cast<unsigned long long>(kMaxDays) ? 0 : v.get<long long>();
  } else if (v.is_number_integer()) {
    days = v.get<long long>();
  } else if (v.is_number_float()) {
    // Converting a double outside the integer range is undefined: look first.
    double d = std::trunc(v.get<double>());
    days = std::isfinite(d) && std::fabs(d) <= kMaxDays ? static_cast<long long>(d) : 0;
  } else if (v.is_string()) {
    std::string s = veltra::trim(v.get<std::string>());
    try {
      size_t used = 0;
      days = std::stoll(s, &used);
      if (used != s.size()) days = 0;
    } catch (...) {
      days = 0;
    }
  }
  if (days == 0 || days > kMaxDays || days < -kMaxDays) return 365;
  return static_cast<int>(days);
}

std::string capitalised(const std::string& text) {
  QString s = QString::fromStdString(text);
  if (s.isEmpty()) return {};
  return (s.left(1).toUpper() + s.mid(1).toLower()).toStdString();
}

bool mail_configured(const NotifyContext& ctx) { return ctx.settings.smtp().has_value(); }

// Mails the client's configuration as the add and cert orders do.
bool mail_conf(NotifyContext& ctx, const Json& order, const std::string& name, const std::filesystem::path& conf,
               const std::string& kind, const std::optional<std::string>& subject) {
  return send_client_conf(*ctx.settings.smtp(), text_or(order, "email"), name, text_or(order, "vpn_name"),
                          capitalised(text_or(order, "user")), conf, text_or(order, "LANG", "es"), kind, subject);
}

std::string utf8_prefix(const std::string& s, size_t chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++n;
  }
  return s.substr(0, std::min(i, s.size()));
}

void record(NotifyContext& ctx, const Json& order, const Json& mode, const std::string& result) {
  Json entry = Json::object();
  entry["mode"] = mode;
  entry["name"] = order.is_object() && order.contains("name") ? order.at("name") : Json(nullptr);
  entry["result"] = result;
  ctx.state_update([&](Json& state) {
    Json& commands = state["commands"];
    if (!commands.is_array()) commands = Json::array();
    commands.push_back(std::move(entry));
    if (commands.size() > COMMANDS_KEPT) commands.erase(commands.begin(), commands.end() - COMMANDS_KEPT);
  });
}

// The configuration upload of the url order (and of client re-creation).
std::string upload_conf(NotifyContext& ctx, const std::string& name, const std::string& vpn_name) {
  if (!sirviendo(ctx))
    throw wireguard::WireGuardError("El servidor esta parado: no se entrega la configuracion de '" + name + "' hasta que arranque.");
  std::filesystem::path path = conf_al_dia(ctx, name);
  auto content = veltra::read_file(path);
  if (!content) throw wireguard::WireGuardError("No existe la configuracion del cliente '" + name + "'.");
  Json answer = post(ctx, "get-ovpn-file-notify/", {{"name", name}, {"vpn_name", vpn_name}, {"token", ctx.device_token}},
                     {{"file", FormFile{name + ".conf", *content}}});
  veltra::log_info(lc_ordenes(), "[ordenes] conf de '%s' subida -> %s", name, answer_text(answer));
  return acknowledged(answer) ? "OK" : "ERROR";
}

std::string hand_over(NotifyContext& ctx, const Json& order, const std::function<void(const Json&)>& callback,
                      const char* nobody, const std::string& taking) {
  if (!callback) {
    veltra::log_warning(lc_ordenes(), nobody);
    return "IGNORED";
  }
  veltra::log_info(lc_ordenes(), taking);
  callback(order);
  return "OK";
}

}  // namespace

std::string py_repr(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (!value.is_string()) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string& s = value.get_ref<const std::string&>();
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

bool sirviendo(NotifyContext& ctx) { return servidor_en_marcha(ctx); }

std::filesystem::path conf_al_dia(NotifyContext& ctx, const std::string& name) {
  if (ctx.backend->conf_hace_pareja(name)) return ctx.backend->client_conf_path(name);
  veltra::log_warning(lc_ordenes(), "[ordenes] la conf de '%s' no hace pareja con su peer: se rehace", name);
  // A pinned client stays pinned; its pin tells that the code shown before is dead.
  const bool pinned = ctx.backend->pin_of(name).has_value();
  ctx.backend->remove_client(name);
  wireguard::ClientRecord record = ctx.backend->add_client(name);
  if (pinned) ctx.backend->note_remade(name);
  return record.conf_path && !record.conf_path->empty() ? *record.conf_path : ctx.backend->client_conf_path(name);
}

namespace {

// Seconds the start-up waits for the server before settling a creation cut short.
std::atomic<double> g_espera_servidor{ALTA_ESPERA_SERVIDOR};

bool sirviendo_sin_aviso(NotifyContext& ctx) {
  try {
    return ctx.backend->is_running();
  } catch (const std::exception&) {
    return true;  // nobody can tell: no reason to wait
  }
}

// At boot the server may be starting from its file as the cut left it: a
// change to the file made before it is up would miss the running server.
// Give it a while to come up; a server that stays stopped takes the file later.
void esperar_al_servidor(NotifyContext& ctx) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(g_espera_servidor.load());
  while (!sirviendo_sin_aviso(ctx) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

std::filesystem::path alta_pendiente_path(const NotifyContext& ctx) {
  return ctx.settings.data_dir() / ALTA_PENDIENTE_FILE;
}

// The fields of the creation notice, as cmd_add posts them.
FormFields aviso_de_alta(const NotifyContext& ctx, const Json& order, const std::string& name) {
  FormFields fields{{"token", order_token(ctx, order)}, {"name", name}, {"comment", text_or(order, "comment")}};
  for (const char* key : _NOTIFY_FIELDS)
    if (has_value(order, key)) fields.emplace_back(key, veltra::json_text(order.at(key)));
  return fields;
}

// The note of a creation in progress, dropped when its notice has an answer
// (whatever it is) or the creation failed; only a cut leaves it behind.
class AltaPendiente {
 public:
  AltaPendiente(NotifyContext& ctx, const std::string& name, const Json& order) : path_(alta_pendiente_path(ctx)) {
    // A name that exists already makes add_client refuse it; a note for it
    // would remove a client the backend knows about.
    // When the backend cannot tell, no note either: undoing must never touch
    // a client that may have been there before.
    try {
      auto names = ctx.backend->list_clients();
      if (std::find(names.begin(), names.end(), name) != names.end()) return;
    } catch (const std::exception&) {
      return;
    }
    try {
      veltra::ensure_private_dir(path_.parent_path());
      veltra::write_private_file(path_, nota_de_alta(name, order).dump() + "\n");
      noted_ = true;
    } catch (const std::exception& e) {
      veltra::log_warning(lc_ordenes(), "[ordenes] no se pudo apuntar el alta de '%s': %s", name, e.what());
    }
  }
  ~AltaPendiente() {
    if (!noted_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  AltaPendiente(const AltaPendiente&) = delete;
  AltaPendiente& operator=(const AltaPendiente&) = delete;

 private:
  std::filesystem::path path_;
  bool noted_ = false;
};

// Whether the files of a client are whole: the server knows it and its
// configuration exists and pairs with the server's peer.
bool alta_entera(NotifyContext& ctx, const std::string& name) {
  auto names = ctx.backend->list_clients();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(ctx.backend->client_conf_path(name), ec) &&
         ctx.backend->conf_hace_pareja(name);
}

// Any trace of the client: the server's list or its configuration file.
bool alta_empezada(NotifyContext& ctx, const std::string& name) {
  auto names = ctx.backend->list_clients();
  std::error_code ec;
  return std::find(names.begin(), names.end(), name) != names.end() ||
         std::filesystem::exists(ctx.backend->client_conf_path(name), ec);
}

// The rest of a creation whose files are whole: the notice, and the
// configuration sent again as the url order sends it (the backend may hold
// one already, mailed or shown as a code). False when the backend could not
// be reached: the note stays for the next start.
bool terminar_alta(NotifyContext& ctx, const NotaAlta& nota) {
  veltra::log_warning(lc_ordenes(), "[ordenes] el alta de '%s' se corto con sus ficheros completos: se termina",
                      nota.name);
  Json answer = post(ctx, "add-user-notify/", aviso_de_alta(ctx, nota.order, nota.name));
  veltra::log_info(lc_ordenes(), "[ordenes] add-user-notify -> %s", answer_text(answer));
  if (!answer.is_string()) return false;
  esperar_al_servidor(ctx);
  try {
    upload_conf(ctx, nota.name, text_or(nota.order, "vpn_name"));
  } catch (const std::exception& e) {
    veltra::log_warning(lc_ordenes(), "[ordenes] no se pudo subir la conf de '%s': %s", nota.name, e.what());
  }
  return true;
}

}  // namespace

Json nota_de_alta(const std::string& name, const Json& order) {
  Json note = Json::object();
  note["name"] = name;
  // What the notice and the upload need again; never the password.
  for (const char* key : {"token", "comment", "client_type", "first_name", "last_name", "email", "vpn_name"})
    if (has_value(order, key)) note[key] = order.at(key);
  return note;
}

std::optional<NotaAlta> leer_nota_alta(const std::string& text) {
  Json note = veltra::parse_json(text);
  auto name = field_nonempty_text(note, "name");
  if (!name) return std::nullopt;
  NotaAlta nota{*name, Json::object()};
  for (auto it = note.begin(); it != note.end(); ++it)
    if (it.key() != "name" && it.key() != "password" && it.key() != "mode") nota.order[it.key()] = it.value();
  return nota;
}

void _set_alta_espera_servidor(double seconds) { g_espera_servidor = seconds; }

void deshacer_alta_pendiente(NotifyContext& ctx) {
  std::filesystem::path path = alta_pendiente_path(ctx);
  auto text = veltra::read_file(path);
  if (!text) return;
  std::optional<NotaAlta> nota = leer_nota_alta(*text);
  if (!nota) {
    veltra::log_warning(lc_ordenes(), "[ordenes] %s: la nota no nombra ningun cliente ('name'); se descarta",
                        path.string());
  } else if (ctx.backend) {
    try {
      if (alta_entera(ctx, nota->name)) {
        if (!terminar_alta(ctx, *nota)) return;  // the note stays: the next start tries again
      } else if (alta_empezada(ctx, nota->name)) {
        veltra::log_warning(lc_ordenes(),
                            "[ordenes] el alta de '%s' se corto a medio escribir: se deshace", nota->name);
        // A peer removed from the file before the server is up would stay
        // admitted in the running server.
        esperar_al_servidor(ctx);
        ctx.backend->remove_client(nota->name);
      }
      // Nothing of the client was written: only the note goes.
    } catch (const std::exception& e) {
      veltra::log_error(lc_ordenes(), "[ordenes] no se pudo resolver el alta de '%s': %s", nota->name, e.what());
      return;  // the note stays: the next start tries again
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string cmd_add(NotifyContext& ctx, const Json& order) {
  std::string name = order_name(order);
  AltaPendiente pendiente(ctx, name, order);
  wireguard::ClientRecord record = ctx.backend->add_client(name, days_of(order));
  veltra::log_info(lc_ordenes(), "[ordenes] cliente '%s' creado (%s)", name,
                   record.address.empty() ? std::string("pivpn") : record.address);
  Json answer = post(ctx, "add-user-notify/", aviso_de_alta(ctx, order, name));
  veltra::log_info(lc_ordenes(), "[ordenes] add-user-notify -> %s", answer_text(answer));
  if (acknowledged(answer) && mail_configured(ctx) && !text_or(order, "email").empty()) {
    std::filesystem::path conf =
        record.conf_path && !record.conf_path->empty() ? *record.conf_path : ctx.backend->client_conf_path(name);
    std::optional<std::string> subject;
    if (order.contains("index_content")) {
      const Json& ic = order.at("index_content");
      if (ic.is_object() && ic.contains("emails") && ic.at("emails").is_object()) {
        const Json& emails = ic.at("emails");
        auto it = emails.find("new_client_certificate");
        if (it != emails.end() && it->is_string() && !it->get<std::string>().empty())
          subject = it->get<std::string>() + " \"" + name + "\"";
      }
    }
    mail_conf(ctx, order, name, conf, "new", subject);
  }
  return acknowledged(answer) ? "OK" : "ERROR";
}

std::string cmd_delete(NotifyContext& ctx, const Json& order) {
  std::string name = order_name(order);
  ctx.backend->remove_client(name);
  Json answer = post(ctx, "remove-user-notify/", {{"token", order_token(ctx, order)}, {"name", name}});
  veltra::log_info(lc_ordenes(), "[ordenes] cliente '%s' borrado -> %s", name, answer_text(answer));
  return acknowledged(answer) ? "OK" : "ERROR";
}

std::string cmd_url(NotifyContext& ctx, const Json& order) {
  return upload_conf(ctx, order_name(order), text_or(order, "vpn_name"));
}

std::string cmd_cert(NotifyContext& ctx, const Json& order) {
  std::string name = order_name(order);
  std::filesystem::path path = conf_al_dia(ctx, name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw wireguard::WireGuardError("No existe la configuracion del cliente '" + name + "'.");
  if (mail_configured(ctx) && !text_or(order, "email").empty())
    return mail_conf(ctx, order, name, path, "cert", std::nullopt) ? "OK" : "ERROR";
  veltra::log_info(lc_ordenes(), "[ordenes] sin SMTP: se sube la conf de '%s' al backend", name);
  return cmd_url(ctx, order);
}

std::string cmd_port(NotifyContext& ctx, const Json& order) {
  std::string port;
  bool wanted;
  if (has_value(order, "ssh_active")) {
    port = "SSH";
    wanted = veltra::json_truthy(order.at("ssh_active"));
  } else if (has_value(order, "vpn_active")) {
    port = "VPN";
    wanted = veltra::json_truthy(order.at("vpn_active"));
  } else {
    port = text_or(order, "port", "VPN");
    wanted = QString::fromStdString(text_or(order, "action")).toUpper() == "ON";
  }
  std::string state = wanted ? "ON" : "OFF";
  std::string action = text_or(order, "action");
  if (action.empty()) action = state;
  Json answer = post(ctx, "on-function-notify/", {{"token", order_token(ctx, order)}, {"action", action}, {"port", port}});
  if (acknowledged(answer)) {
    std::filesystem::path conf = ctx.settings.upnp_conf();
    if (!ctx.facts.set_port_active || !ctx.facts.set_port_active(port, wanted))
      veltra::log_warning(lc_ordenes(), "[ordenes] el puerto '%s' no esta en %s", port, conf.string());
    if (ctx.upnp_service) ctx.upnp_service->trigger();
  }
  veltra::log_info(lc_ordenes(), "[ordenes] puerto %s -> %s (%s)", port, state, answer_text(answer));
  return acknowledged(answer) ? "OK" : "ERROR";
}

std::string cmd_relay(NotifyContext& ctx, const Json& order) {
  std::string action = text_or(order, "action", "reconfigure");
  return hand_over(ctx, order, ctx.on_relay_change,
                   veltra::strfmt("[ordenes] cambio de relay (%s) pero nadie lo atiende", action).c_str(),
                   veltra::strfmt("[ordenes] el backend pide reconfigurar el relay (%s)", action));
}

std::string cmd_plan(NotifyContext& ctx, const Json& order) {
  return hand_over(ctx, order, ctx.on_plan_change, "[ordenes] cambio de plan pero nadie lo atiende",
                   "[ordenes] el backend avisa de un cambio de plan");
}

const std::map<std::string, OrderHandler>& _HANDLERS() {
  static const std::map<std::string, OrderHandler> handlers{
      {"add", cmd_add},   {"delete", cmd_delete}, {"cert", cmd_cert},  {"port", cmd_port},
      {"url", cmd_url},   {"relay", cmd_relay},   {"plan", cmd_plan}};
  return handlers;
}

std::string handle_message(NotifyContext& ctx, const Json& order) {
  Json mode = order.is_object() && order.contains("mode") ? order.at("mode") : Json(nullptr);
  auto it = mode.is_string() ? _HANDLERS().find(mode.get<std::string>()) : _HANDLERS().end();
  if (it == _HANDLERS().end()) {
    veltra::log_warning(lc_ordenes(), "[ordenes] modo desconocido: %s", py_repr(mode));
    return "IGNORED";
  }
  std::string result;
  try {
    if (!ctx.backend && it->first != "relay" && it->first != "plan" && it->first != "port")
      throw std::runtime_error("sin backend de peers");
    result = it->second(ctx, order);
  } catch (const std::exception& e) {
    veltra::log_error(lc_ordenes(), "[ordenes] '%s' fallo: %s", it->first, e.what());
    result = "ERROR";
  }
  record(ctx, order, it->first, result);
  return result;
}

void record_refused_order(NotifyContext& ctx) { record(ctx, Json::object(), nullptr, "ERROR"); }

std::optional<std::string> handle_frame(NotifyContext& ctx, const std::string& frame) {
  Json parsed = Json::parse(
      frame, [](int depth, Json::parse_event_t, Json&) { return depth <= kMaxDepth; }, false);
  if (parsed.is_discarded()) {
    veltra::log_warning(lc_ordenes(), "[ordenes] mensaje no JSON: %s", py_repr(Json(utf8_prefix(frame, 200))));
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  auto it = parsed.find("message");
  if (it == parsed.end() || !it->is_object()) return std::nullopt;
  return handle_message(ctx, *it);
}

}  // namespace ostrel
