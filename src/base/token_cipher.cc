/*
 * Turns a short text into a printable token and back. encrypt_text lays out one buffer, fills in
 * the header, derives a key from the salt, encrypts behind the header and encodes the whole
 * buffer; decrypt_text takes the same steps apart and gives up at the first one that fails. Both
 * must agree on the header layout, the authenticated bytes and the iteration count, so changing
 * one of these makes existing tokens unreadable.
 */
#include "base/token_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace veltra {

namespace {

constexpr size_t SALT_LEN = 16;
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;
constexpr size_t KEY_LEN = 32;
// 1 + 16 + 12 = 29 bytes; with the tag, the raw token of an empty plaintext is 45 bytes.
constexpr size_t HEADER_LEN = 1 + SALT_LEN + NONCE_LEN;

// A character's position is its 6-bit value, so b64_value must stay the exact inverse of this
// order.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool derive_key(std::string_view key, const unsigned char* salt, std::array<unsigned char, KEY_LEN>& out) {
  return PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, SALT_LEN, TOKEN_CIPHER_ITERATIONS,
                           EVP_sha256(), KEY_LEN, out.data()) == 1;
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (bytes(in)[i] << 16) | (bytes(in)[i + 1] << 8) | bytes(in)[i + 2];
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left over gives two characters, the second padded with four zero bits: 0xFF becomes
  // "_w".
  if (rest == 1) {
    unsigned v = bytes(in)[i] << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (bytes(in)[i] << 16) | (bytes(in)[i + 1] << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Two or three leftover characters carry one or two bytes, but a single one has only 6 bits and
  // cannot make a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // acc is not masked: older bits shift out at the top, which is well defined for unsigned, and
    // only the lowest bits are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits of the last character must be zero, so that every byte
  // string has exactly one encoding (a flipped trailing bit is a change).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string encrypt_text(std::string_view key, std::string_view plaintext) {
  if (key.empty()) throw CipherError("empty key");
  // Sized in full at once, because the pointers below point into it and would dangle if it grew.
  std::string token(HEADER_LEN + plaintext.size() + TAG_LEN, '\0');
  auto* out = reinterpret_cast<unsigned char*>(token.data());
  out[0] = TOKEN_CIPHER_VERSION;
  unsigned char* salt = out + 1;
  unsigned char* nonce = salt + SALT_LEN;
  unsigned char* body = nonce + NONCE_LEN;
  // Salt and nonce lie side by side, so one call fills both, 28 bytes.
  if (RAND_bytes(salt, SALT_LEN + NONCE_LEN) != 1) throw CipherError("no random bytes");
  std::array<unsigned char, KEY_LEN> k{};
  if (!derive_key(key, salt, k)) throw CipherError("key derivation failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order is fixed by GCM: nonce length before key and nonce, then the additional data (the
  // update with a null output), then the text, and the tag only after the final call. The chain
  // stops at the first failure.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1 + SALT_LEN) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plaintext), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, body + plaintext.size()) == 1;
  // Wiped before the result is looked at, so the key is cleared on failure too.
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) throw CipherError("encryption failed");
  return base64url_encode(token);
}

std::optional<std::string> decrypt_text(std::string_view key, std::string_view token) {
  if (key.empty()) return std::nullopt;
  auto raw = base64url_decode(token);
  // The size check also keeps the unsigned body_len below from wrapping around; 45 bytes give a
  // body of 0.
  if (!raw || raw->size() < HEADER_LEN + TAG_LEN) return std::nullopt;
  const auto* in = bytes(*raw);
  if (in[0] != TOKEN_CIPHER_VERSION) return std::nullopt;
  const unsigned char* salt = in + 1;
  const unsigned char* nonce = salt + SALT_LEN;
  const unsigned char* body = nonce + NONCE_LEN;
  size_t body_len = raw->size() - HEADER_LEN - TAG_LEN;
  std::array<unsigned char, TAG_LEN> tag{};
  // Copied out because the control call below takes a non-const pointer.
  std::copy(body + body_len, body + body_len + TAG_LEN, tag.begin());

  std::array<unsigned char, KEY_LEN> k{};
  if (!derive_key(key, salt, k)) return std::nullopt;
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Must mirror the calls in encrypt_text, additional data included. The updates write to plain
  // before anything is verified; only the final call compares the tag, so plain may be returned
  // only when ok is true.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, in, 1 + SALT_LEN) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace veltra
