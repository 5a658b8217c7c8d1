/*
 * Builds the context that the backend channels share and guards its live state. The settings are
 * settled first, because the token's key file, the default peer backend and the host facts all
 * come from them. Each state method takes the same mutex for its own duration, so single calls are
 * atomic but a sequence of calls is not.
 */
#include "ostrel/websocket/context.h"

#include "base/files.h"
#include "base/http.h"
#include "base/token_cipher.h"

namespace ostrel {

std::string NotifyContext::query() const {
  std::vector<std::pair<std::string, std::string>> pairs{{"token", ws_token}};
  try {
    pairs.emplace_back("device_id", settings.device_id());
  } catch (const std::exception&) {
    // Without a readable identifier the backend still accepts the token alone.
  }
  return veltra::url_query(pairs);
}

// Returns a copy, usable after the lock is released. A key stored with null gives a null Json,
// distinct from the nullopt of a missing key.
std::optional<Json> NotifyContext::state_get(const std::string& key) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  return *it;
}

bool NotifyContext::state_has(const std::string& key) const {
  std::lock_guard lock(state_mutex_);
  return state_.contains(key);
}

void NotifyContext::state_set(const std::string& key, Json value) {
  std::lock_guard lock(state_mutex_);
  state_[key] = std::move(value);
}

void NotifyContext::state_erase(const std::string& key) {
  std::lock_guard lock(state_mutex_);
  state_.erase(key);
}

Json NotifyContext::state_snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// `fn` must not call the other state methods: the mutex is not recursive and is already held here.
// If `fn` throws, the lock is released but the changes it already made remain.
void NotifyContext::state_update(const std::function<void(Json&)>& fn) {
  std::lock_guard lock(state_mutex_);
  fn(state_);
}

std::string read_key(const std::filesystem::path& key_file) {
  auto content = veltra::read_file(key_file);
  if (!content)
    throw TokenError("No existe la clave compartida en " + key_file.string() +
                     ". Usa un token ya cifrado (ws_token) o crea el fichero.");
  std::string key = veltra::trim(*content);
  if (key.empty()) throw TokenError("La clave compartida en " + key_file.string() + " esta vacia.");
  return key;
}

std::string build_ws_token(const std::string& device_token, const std::string& email, const TokenSource& source) {
  // A ready token wins and is returned unchanged, without reading any key; next comes an explicit
  // key, then the key file.
  if (!source.ws_token.empty()) return source.ws_token;
  std::string key;
  if (source.key) key = *source.key;
  else if (source.key_file) key = read_key(*source.key_file);
  else throw TokenError("Hace falta ws_token, key o key_file.");
  Json credentials = Json::object();
  credentials["device_token"] = device_token;
  credentials["email"] = email;
  return veltra::encrypt_text(key, credentials.dump());
}

std::shared_ptr<wireguard::WireGuardBackend> default_backend(const Settings& settings);

// A TokenError from the token step reaches the caller, and no context is returned. `relay_status`
// and `on_unlinked` are not set here and start empty.
std::shared_ptr<NotifyContext> build_context(const std::string& device_token, const std::string& email,
                                             ContextOptions options) {
  auto ctx = std::make_shared<NotifyContext>();
  ctx->settings = options.settings ? std::move(*options.settings) : Settings::load();
  ctx->device_token = device_token;
  ctx->email = email;
  ctx->ws_token = build_ws_token(device_token, email,
                                 {.ws_token = options.ws_token, .key = options.key,
                                  .key_file = ctx->settings.key_file()});
  ctx->backend = options.backend ? std::move(options.backend) : default_backend(ctx->settings);
  ctx->upnp_service = options.upnp_service;
  ctx->on_relay_change = std::move(options.on_relay_change);
  ctx->on_plan_change = std::move(options.on_plan_change);
  ctx->facts = default_host_facts(ctx->settings);
  return ctx;
}

}  // namespace ostrel
