#pragma once
// The desktop application's client of the backend's REST interface: sign-in,
// the access token kept fresh with the refresh token, a saved session resumed
// without a password, the user's profile, and the device operations
// (provisioning record, register, release, unregister, relay on and off).
//
// Every failure is an AuthError whose message is already translated (the
// windows show what() unchanged); a 409 is a DeviceConflict carrying the
// backend's code and the machine that serves the account. Neither a password
// nor a token ever appears in a message or a log line.
//
// One client belongs to one signed-in user and is shared by the windows'
// worker threads: each request takes the token current when it is sent, and a
// refresh on one thread may replace it while another thread sends.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/http.h"
#include "base/json.h"
#include "config.h"

namespace veltra {

class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The backend refused the action itself (403): asking again changes nothing.
class ActionRefused : public AuthError {
 public:
  using AuthError::AuthError;
};

// The backend refused with 409: another machine serves the account, or it is
// still online and cannot be replaced yet.
class DeviceConflict : public AuthError {
 public:
  DeviceConflict(const std::string& message, std::string code, Json device);
  // The backend's error code; "in_use" when the answer had none.
  const std::string& code() const { return code_; }
  // The machine that serves the account (label, device_name, last_connection);
  // an empty map when the answer had none.
  const Json& device() const { return device_; }

 private:
  std::string code_;
  Json device_;
};

class AuthClient {
 public:
  // The service every request names in the X-Service header.
  static constexpr const char* SERVICE_HEADER_VALUE = "Veltra";

  explicit AuthClient(const Config& config);
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  const Config& config() const { return config_; }

  // Signs in with e-mail (or user name) and password. Returns the user map:
  // "username" = the name typed, overlaid by every field the backend returned.
  // Throws AuthError (bad credentials, no token, no Veltra service, transport).
  Json login(const std::string& username, const std::string& password);
  // Whether the backend accepts the current access token (false without one
  // or on any failure; no refresh).
  bool verify();
  // Replaces the access token using the refresh token. False when there is
  // none, on a transport failure or any refusal; throws AuthError only for a
  // success answer that is not JSON.
  bool refresh();
  // The user's profile; an empty map on any refusal or failure while sending.
  // Throws AuthError only for a 200 answer that is not JSON.
  Json me();

  // The provisioning record of this machine (state "ready", "new" or
  // "other_device"). A ready record always has device_token, email, ws_token.
  Json fetch_provisioning(const std::string& device_id, int vpn_port);
  // Registers this machine as the account's server (with `replace`, taking it
  // over from another machine). `device` is the device record; "replace" is
  // added here. Returns the ready provisioning record with "replaced".
  // Throws DeviceConflict on 409.
  Json register_device(const Json& device, bool replace = false);
  // Reserves the relay for this machine's tunnel key; returns the relay info record.
  Json relay_enable(const std::string& public_key);
  // Frees the relay; returns the answer's map.
  Json relay_disable();
  // Asks the backend to mail the verification link again: true when it says
  // "sent" or "verified", false for any refusal.
  bool resend_verification();
  // Unlinks this machine: the backend forgets it as the account's server.
  void unregister_device(const std::string& device_id);
  // This machine stops serving now (not counted as online any more), without unlinking.
  void release_device(const std::string& device_id);

  // What to save to resume the session later: {"email", "refresh"}; nothing
  // without a refresh token or without a name for the user.
  std::optional<Json> session() const;
  // Resumes a saved session from the e-mail and refresh token. Returns the
  // user map. Throws AuthError (saved session expired, no Veltra service).
  Json restore(const std::string& email, const std::string& refresh_token);
  // Whether the signed-in user must confirm the e-mail before going on.
  bool needs_email_verification() const;
  // Forgets tokens and user; nothing is sent.
  void logout();

  // Current state (copies, safe from any thread).
  std::optional<std::string> token() const;
  std::optional<std::string> refresh_token() const;
  Json user() const;  // null when signed out
  // Merges a freshly read profile into the user map: its members replace
  // those of the same name, the others stay (the verification gate's re-check).
  void merge_user(const Json& profile);
  bool signed_in() const { return token().has_value(); }

  // Time-outs and certificate checking for every backend call, from config.ini.
  HttpOptions http_options() const;

 private:
  HttpResponse _request(const std::string& method, const std::string& endpoint, const Json& body,
                        const HttpFields& extra_headers, const std::string& query = {}) const;
  HttpResponse _authed(const std::string& method, const std::string& endpoint, const Json& body,
                       const HttpFields& extra_headers = {}, const std::string& query = {});
  void _require_credentials(const Json& record) const;

  Config config_;
  mutable std::mutex mutex_;  // guards the fields below and the default headers
  std::optional<std::string> token_;
  std::optional<std::string> refresh_token_;
  Json user_;
  HttpFields headers_;
  // Kept-alive connections to the backend, shared by every call of this client.
  std::shared_ptr<HttpConnectionPool> pool_ = std::make_shared<HttpConnectionPool>();
};

// Reads an answer's body: empty is an empty map, JSON that is not an object
// an empty map; text that is not JSON throws AuthError (auth.invalid_json).
Json _json(const HttpResponse& response);
// Judges an answer of a device operation: the body map, or the AuthError /
// DeviceConflict for an error status. `what` is the translated operation noun.
Json _raise_for_status(const HttpResponse& response, const std::string& what);
// The translated AuthError for a transport failure.
AuthError _transport_error(const HttpResponse& response);

}  // namespace veltra
