#pragma once
// Password-based encryption of short texts: the websocket token is the JSON
// {"device_token", "email"} encrypted with the key shared with the backend,
// which decrypts it with the same key. Both sides use this routine.
//
// Token format (version 1), all of it URL-safe base64 without padding
// (RFC 4648 section 5: A-Z a-z 0-9 '-' '_'), so it is printable and can sit in
// a URL query unescaped:
//
//   byte 0        version, 0x01
//   bytes 1..16   salt, 16 random bytes
//   bytes 17..28  nonce, 12 random bytes
//   then          ciphertext, as long as the plaintext
//   last 16       GCM authentication tag
//
// Key: PBKDF2-HMAC-SHA256 of the shared key's UTF-8 bytes with the salt,
// 200000 iterations, 32 bytes. Cipher: AES-256-GCM with the nonce; the version
// byte and the salt are authenticated as additional data, so a changed byte
// anywhere in the token makes decryption fail. Every call draws a new salt and
// nonce: encrypting the same text twice gives two different tokens.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra {

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr unsigned char TOKEN_CIPHER_VERSION = 1;
inline constexpr int TOKEN_CIPHER_ITERATIONS = 200000;

// Encrypts `plaintext` with `key` into a token of the format above.
// Throws CipherError for an empty key or when the crypto library fails.
std::string encrypt_text(std::string_view key, std::string_view plaintext);

// Decrypts a token made by encrypt_text with the same key. Nothing when the
// key is empty or wrong, or the token is malformed, of another version or
// altered in any way.
std::optional<std::string> decrypt_text(std::string_view key, std::string_view token);

// URL-safe base64 without padding, and back (nothing for text outside that
// alphabet or of an impossible length). Shared with other token-like values.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace veltra
