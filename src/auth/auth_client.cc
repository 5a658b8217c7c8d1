/*
 * Keeps one user's session with the backend and runs the account and device operations over it.
 * Operations that need a signed-in user pass through _authed, which puts one token refresh and one
 * retry around _request; the answer is then judged by _raise_for_status or by the operation
 * itself. Tokens, user map and default headers are shared between threads under mutex_, which is
 * released before a request goes out, so a slow backend does not block the accessors. A successful
 * login() or restore() has to come first, because _authed throws without an access token.
 */
#include "auth/auth_client.h"

#include <algorithm>
#include <map>

#include "i18n.h"

namespace veltra {

namespace {

// Backend error codes with a text of their own (key "auth." + code).
const char* const _CODES[] = {"in_use", "inactive", "no_veltra", "other_device", "hardware_server"};

std::string text_member(const Json& map, const char* key) {
  // A missing key, a null value and a map that is not an object all read as empty text, so callers
  // test for empty alone. The contains() check must come before map[key], because indexing a const
  // object with an absent key is undefined.
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return {};
  return json_text(map[key]);
}

// The text of a known backend code, else the backend's detail, else nothing.
std::optional<std::string> known_message(const Json& body) {
  std::string code = text_member(body, "code");
  // A known code wins over the backend's own detail: "inactive" gives the text of auth.inactive
  // even when a detail is present. An unlisted code falls through to the detail, and with neither
  // the caller's value_or supplies the message.
  for (const char* known : _CODES)
    if (code == known) return t(std::string("auth.") + known);
  std::string detail = text_member(body, "detail");
  if (!detail.empty()) return detail;
  return std::nullopt;
}

// The access token of a sign-in or refresh answer.
std::string token_of(const Json& body) {
  std::string token = text_member(body, "token");
  return token.empty() ? text_member(body, "access") : token;
}

// A user map whose "services" leaves out this product.
bool lacks_service(const Json& user) {
  // A user map that does not mention services is let through, and so is the empty map me() returns
  // on failure. A present value must name the service: text is searched for it as a substring, an
  // array needs an exactly equal element, and another type, null included, counts as lacking it.
  if (!user.is_object() || !user.contains("services")) return false;
  const Json& services = user["services"];
  if (services.is_string()) return services.get<std::string>().find("Veltra") == std::string::npos;
  if (!services.is_array()) return true;
  return std::find(services.begin(), services.end(), Json("Veltra")) == services.end();
}

}  // namespace

DeviceConflict::DeviceConflict(const std::string& message, std::string code, Json device)
    : AuthError(message), code_(std::move(code)), device_(std::move(device)) {}

AuthError _transport_error(const HttpResponse& response) {
  switch (response.error_kind) {
    case HttpErrorKind::tls: return AuthError(t("auth.tls_error"));
    case HttpErrorKind::connect: return AuthError(t("auth.connection_error"));
    case HttpErrorKind::timeout: return AuthError(t("auth.timeout"));
    default: return AuthError(t("auth.network_error", {{"error", response.error}}));
  }
}

Json _json(const HttpResponse& response) {
  if (response.body.empty()) return Json::object();
  // With exceptions switched off, bad text comes back as a discarded value, so the caller sees an
  // AuthError and not the parser's own exception.
  Json parsed = Json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) throw AuthError(t("auth.invalid_json"));
  return parsed.is_object() ? parsed : Json::object();
}

Json _raise_for_status(const HttpResponse& response, const std::string& what) {
  long status = response.status;
  std::map<std::string, std::string> vars = {{"what", what}, {"code", std::to_string(status)}};
  // No backend operation answers with a redirect: one is a fault of the
  // server (or of something in between), whatever its body says.
  if (response.redirect()) throw AuthError(t("auth.cannot_complete", vars));
  // Read before the status is judged because the error branches below take their code and detail
  // from it. Text that is not JSON therefore ends here with auth.invalid_json, whatever the
  // status.
  Json body = _json(response);
  if (status == 409) {
    std::string code = text_member(body, "code");
    // Code and message are settled separately: a 409 with only {"detail": "busy"} carries the code
    // "in_use" but shows "busy", while an empty body gives "in_use" and the text of auth.in_use.
    if (code.empty()) code = "in_use";
    Json device = body.contains("device") && body["device"].is_object() ? body["device"] : Json::object();
    throw DeviceConflict(known_message(body).value_or(t("auth.in_use")), code, device);
  }
  // Must stand before the general error branch to keep its own type. ActionRefused is also an
  // AuthError, so a caller that tells them apart has to catch it first.
  if (status == 403) throw ActionRefused(known_message(body).value_or(t("auth.rejected_action", vars)));
  if (status == 400 || status == 404)
    throw AuthError(known_message(body).value_or(t("auth.rejected_action", vars)));
  if (status >= 400) throw AuthError(known_message(body).value_or(t("auth.cannot_complete", vars)));
  return body;
}

AuthClient::AuthClient(const Config& config) : config_(config) {
  headers_ = {{"X-Service", SERVICE_HEADER_VALUE}};
}

HttpOptions AuthClient::http_options() const {
  // One place for every backend call: the configured seconds bound the
  // connection and each wait for the answer; certificates are checked
  // against the system's CA bundle unless verify_ssl is off.
  HttpOptions options;
  // Zero or negative settings are raised to one second, which gives 1 s per wait and 4 s in total;
  // a setting of 10 gives 10 s and 40 s.
  double seconds = std::max(1, config_.timeout());
  options.connect_timeout = seconds;
  options.idle_timeout = seconds;
  options.timeout = seconds * 4;  // a hard bound for an answer that trickles in
  options.verify_tls = config_.verify_ssl();
  options.pool = pool_;
  // The backend never redirects: following one would carry the password, the
  // tokens and the device id to wherever it points (another host, or http).
  options.redirects = HttpRedirects::none;
  return options;
}

HttpResponse AuthClient::_request(const std::string& method, const std::string& endpoint, const Json& body,
                                  const HttpFields& extra_headers, const std::string& query) const {
  HttpOptions options = http_options();
  {
    std::lock_guard lock(mutex_);
    options.headers = headers_;  // the values current now, whatever a refresh does meanwhile
  }
  // Appended to the defaults, not put in their place, so an extra header should not repeat the
  // name of a default one.
  for (const auto& header : extra_headers) options.headers.push_back(header);
  HttpRequest request;
  request.method = method;
  request.url = config_.url(endpoint) + (query.empty() ? "" : "?" + query);
  // Null means a request without body or content type. An empty object is different: it is sent as
  // "{}" with the JSON type, which is what the POST operations without arguments pass.
  if (!body.is_null()) {
    request.body = body.dump();
    request.content_type = "application/json";
  }
  HttpResponse response = http_request(request, options);
  // Only transport failures throw here. An answer with any HTTP status is returned, because the
  // same status means different things to different callers: 401 is a wrong password in login()
  // but a stale token in _authed().
  if (!response.error.empty()) throw _transport_error(response);
  return response;
}

HttpResponse AuthClient::_authed(const std::string& method, const std::string& endpoint, const Json& body,
                                 const HttpFields& extra_headers, const std::string& query) {
  if (!token()) throw AuthError(t("auth.login_first"));
  HttpResponse response = _request(method, endpoint, body, extra_headers, query);
  // The second _request copies the default headers again and so sends the token refresh() has just
  // stored. There is one retry at most: a failed refresh leaves the first 401 in place, and a
  // second 401 is not refreshed again; both end as an expired session. The stored tokens are not
  // cleared.
  if (response.status == 401 && refresh()) response = _request(method, endpoint, body, extra_headers, query);
  if (response.status == 401) throw AuthError(t("auth.session_expired"));
  return response;
}

Json AuthClient::login(const std::string& username, const std::string& password) {
  HttpResponse response = _request("POST", config_.login_endpoint(),
                                   Json{{"username", username}, {"password", password}}, {});
  long status = response.status;
  if (status == 400 || status == 401 || status == 403) throw AuthError(t("auth.bad_credentials"));
  if (status >= 500 || response.redirect())
    throw AuthError(t("auth.server_error", {{"code", std::to_string(status)}}));
  if (status >= 400) throw AuthError(t("auth.rejected", {{"code", std::to_string(status)}}));
  Json body = _json(response);
  std::string token = token_of(body);
  if (token.empty()) throw AuthError(t("auth.no_token"));
  Json backend_user = body.contains("user") && body["user"].is_object() ? body["user"] : Json::object();
  // Checked before any member is written, so a refused account leaves the client's earlier state
  // as it was.
  if (lacks_service(backend_user)) throw AuthError(t("auth.no_veltra"));

  Json user = Json{{"username", username}};
  user.update(backend_user);
  std::string refresh = text_member(body, "refresh");
  // Token and Authorization header are replaced under one lock, so another thread cannot see the
  // new token beside the old header. Without a refresh token in the answer the session still
  // works, but the first 401 ends it and session() has nothing to save.
  std::lock_guard lock(mutex_);
  token_ = token;
  refresh_token_ = refresh.empty() ? std::nullopt : std::optional<std::string>(refresh);
  user_ = user;
  headers_ = {{"X-Service", SERVICE_HEADER_VALUE}, {"Authorization", "Bearer " + token}};
  return user;
}

bool AuthClient::verify() {
  if (!token()) return false;
  try {
    // Sent with _request because _authed would answer a 401 by refreshing, and the result would no
    // longer be about the current token.
    return _request("GET", config_.verify_endpoint(), nullptr, {}).status == 200;
  } catch (const AuthError&) {
    return false;
  }
}

bool AuthClient::refresh() {
  std::optional<std::string> refresh = refresh_token();
  if (!refresh) return false;
  HttpResponse response;
  try {
    // Must not go through _authed, which calls refresh() on a 401 and would recurse. The lock is
    // taken only after the answer, since _request locks the same non-recursive mutex.
    response = _request("POST", config_.refresh_endpoint(), Json{{"refresh", *refresh}}, {});
  } catch (const AuthError&) {
    return false;
  }
  if (response.status != 200) return false;
  std::string token = token_of(_json(response));
  if (token.empty()) return false;
  // A new refresh token in the answer is not taken: the saved session keeps
  // the one it has.
  std::lock_guard lock(mutex_);
  token_ = token;
  headers_ = {{"X-Service", SERVICE_HEADER_VALUE}, {"Authorization", "Bearer " + token}};
  return true;
}

Json AuthClient::me() {
  HttpResponse response;
  try {
    response = _authed("GET", config_.me_endpoint(), nullptr);
  } catch (const AuthError&) {
    return Json::object();
  }
  if (response.status != 200) return Json::object();
  return _json(response);
}

void AuthClient::_require_credentials(const Json& record) const {
  // An empty value counts as missing, and the error names the first absent key in this order.
  for (const char* key : {"device_token", "email", "ws_token"})
    if (text_member(record, key).empty()) throw AuthError(t("auth.missing_field", {{"key", key}}));
}

Json AuthClient::fetch_provisioning(const std::string& device_id, int vpn_port) {
  std::string query = url_query({{"vpn_port", std::to_string(vpn_port)}, {"device_id", device_id}});
  Json record = _raise_for_status(
      _authed("GET", config_.provisioning_endpoint(), nullptr, {{"X-Device-Id", device_id}}, query),
      t("auth.what_provisioning"));
  std::string state = text_member(record, "state");
  // Credentials are demanded only of a "ready" record; "new" and "other_device" are returned
  // without them for the caller to act on. A record without a state reads as empty text and is
  // rejected as unknown.
  if (state == "ready") _require_credentials(record);
  else if (state != "new" && state != "other_device") throw AuthError(t("auth.unknown_state", {{"state", state}}));
  return record;
}

Json AuthClient::register_device(const Json& device, bool replace) {
  Json payload = device.is_object() ? device : Json::object();
  // Set on a copy after the device's fields, so the argument overrides any "replace" the record
  // already holds.
  payload["replace"] = replace;
  HttpFields headers;
  if (std::string id = text_member(payload, "device_id"); !id.empty()) headers.emplace_back("X-Device-Id", id);
  Json record = _raise_for_status(_authed("POST", config_.register_endpoint(), payload, headers),
                                  t("auth.what_register"));
  _require_credentials(record);
  return record;
}

Json AuthClient::relay_enable(const std::string& public_key) {
  return _raise_for_status(_authed("POST", config_.relay_enable_endpoint(), Json{{"public_key", public_key}}),
                           t("auth.what_relay"));
}

Json AuthClient::relay_disable() {
  return _raise_for_status(_authed("POST", config_.relay_disable_endpoint(), Json::object()),
                           t("auth.what_relay_off"));
}

bool AuthClient::resend_verification() {
  HttpResponse response = _authed("POST", config_.resend_verification_endpoint(), Json::object());
  // A refusal is a plain false here, without _raise_for_status. A missing token, a 401 that
  // outlasts the refresh and a transport failure still throw from _authed.
  if (response.status != 200) return false;
  std::string status = text_member(_json(response), "status");
  return status == "sent" || status == "verified";
}

void AuthClient::unregister_device(const std::string& device_id) {
  _raise_for_status(_authed("POST", config_.unregister_endpoint(), Json{{"device_id", device_id}},
                            {{"X-Device-Id", device_id}}),
                    t("auth.what_unlink"));
}

void AuthClient::release_device(const std::string& device_id) {
  _raise_for_status(_authed("POST", config_.release_endpoint(), Json{{"device_id", device_id}},
                            {{"X-Device-Id", device_id}}),
                    t("auth.what_release"));
}

std::optional<Json> AuthClient::session() const {
  std::lock_guard lock(mutex_);
  if (!refresh_token_ || refresh_token_->empty()) return std::nullopt;
  std::string email = text_member(user_, "email");
  // An account signed in by user name, whose map has no e-mail, is saved under that name;
  // restore() later takes it back as its email argument.
  if (email.empty()) email = text_member(user_, "username");
  if (email.empty()) return std::nullopt;
  return Json{{"email", email}, {"refresh", *refresh_token_}};
}

Json AuthClient::restore(const std::string& email, const std::string& refresh_token) {
  {
    // refresh() reads the refresh token from the member, so it has to be stored first. The inner
    // scope frees the mutex before refresh() locks it again; holding it would deadlock.
    std::lock_guard lock(mutex_);
    refresh_token_ = refresh_token;
    user_ = Json{{"username", email}, {"email", email}};
  }
  if (!refresh()) {
    std::lock_guard lock(mutex_);
    refresh_token_.reset();
    throw AuthError(t("auth.saved_session_expired"));
  }
  // A profile that cannot be fetched comes back empty and does not stop the resume: the user map
  // then holds just the given e-mail under both names.
  Json profile = me();
  if (lacks_service(profile)) {
    logout();  // an account without the service is not left half signed in
    throw AuthError(t("auth.no_veltra"));
  }
  Json user = Json{{"username", email}, {"email", email}};
  user.update(profile);
  std::lock_guard lock(mutex_);
  user_ = user;
  return user;
}

bool AuthClient::needs_email_verification() const {
  std::lock_guard lock(mutex_);
  if (!user_.is_object()) return false;
  // The server product's own flag decides when present; the account-wide one
  // of older backends otherwise.
  if (user_.contains("veltra_email_pending")) return json_truthy(user_["veltra_email_pending"]);
  if (user_.contains("requires_email_verification")) return json_truthy(user_["requires_email_verification"]);
  return false;
}

void AuthClient::logout() {
  std::lock_guard lock(mutex_);
  token_.reset();
  refresh_token_.reset();
  user_ = nullptr;
  // Drops the Authorization header along with the token, so a later login() does not send the old
  // one.
  headers_ = {{"X-Service", SERVICE_HEADER_VALUE}};
}

std::optional<std::string> AuthClient::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::optional<std::string> AuthClient::refresh_token() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

Json AuthClient::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void AuthClient::merge_user(const Json& profile) {
  if (!profile.is_object()) return;
  std::lock_guard lock(mutex_);
  if (!user_.is_object()) user_ = Json::object();
  // Merges the top level only: a nested object in the profile replaces the stored one whole. A
  // null user map was made an object above, so merging while signed out creates a user map but no
  // token.
  for (auto it = profile.begin(); it != profile.end(); ++it) user_[it.key()] = it.value();
}

}  // namespace veltra
