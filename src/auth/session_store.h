#pragma once
// The saved session: the refresh token of the last sign-in, so that the next
// start resumes the session (AuthClient::restore) without the password.
//
// The token lives in the system credential store when one is usable (Secret
// Service on Linux, Keychain on macOS, Credential Manager on Windows), under
// the service SERVICE and the account's e-mail; otherwise in session.json in
// the data directory, readable by its owner only. session.json always holds
// the e-mail, the key under which the store keeps the token:
//   {"email": "...", "refresh": null}      token in the credential store
//   {"email": "...", "refresh": "<token>"}  no usable store
// Credential store failures never reach the caller.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace veltra::session_store {

// Service name of the credential store entry (the account name is the e-mail).
inline constexpr const char* SERVICE = "net.veltra.server";
// The session file in the data directory.
inline constexpr const char* FILE = "session.json";

// Remembers the session. Creates the data directory (limited to
// administrators) when missing; the token goes to the credential store when
// one takes it, else into the file. Throws std::exception when the file
// cannot be written.
void save(const std::filesystem::path& data_dir, const std::string& email, const std::string& refresh);

// The saved session {"email", "refresh"} (both non-empty), or nothing when
// none is usable (no file, a damaged one, no e-mail, no token anywhere).
std::optional<Json> load(const std::filesystem::path& data_dir);

// Forgets the saved session: the file and the credential store entry of the
// e-mail it names. Never fails.
void clear(const std::filesystem::path& data_dir);

// The system credential store as this module sees it. Each call may fail by
// throwing std::exception; usable() never throws.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether the platform's store can be opened and is a real one (decided anew each call).
  virtual bool usable() = 0;
  virtual void write(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // The secret, or nothing when there is no such entry.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The store in use: the platform's (qtkeychain) unless replaced.
CredentialStore& credential_store();
// Replaces the store (tests); nullptr goes back to the platform's.
void set_credential_store_for_testing(CredentialStore* store);

}  // namespace veltra::session_store
