/*
 * Turns X25519 keys between OpenSSL objects, raw bytes and base64 text, and runs `wg` as a child
 * process. All key text leaving OpenSSL goes through encode_key, and text coming in goes through
 * decode_key, which is strict about length and alphabet. genkey and pubkey look for the tool on
 * each call and take the OpenSSL path only when it is not found. The functions keep no state
 * between calls, and failures reach the caller as exceptions.
 */
#include "ostrel/wireguard/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/files.h"
#include "base/platform.h"
#include "base/token_cipher.h"
#include "ostrel/config.h"

namespace ostrel::wireguard {

namespace {

constexpr size_t KEY_BYTES = 32;
// wg answers at once; a hung one must not hold an order or a service stop.
constexpr double WG_TIMEOUT_SECONDS = 30;
constexpr size_t KEY_TEXT = 44;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Raw bytes that wipe themselves (private keys pass through here).
struct SecretBytes {
  unsigned char data[KEY_BYTES] = {};
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die.
  // Being in the destructor, it also runs when an export throws.
  ~SecretBytes() { OPENSSL_cleanse(data, sizeof data); }
};

std::string raw_public(EVP_PKEY* key) {
  unsigned char pub[KEY_BYTES];
  size_t len = sizeof pub;
  // `len` goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_public_key(key, pub, &len) != 1 || len != KEY_BYTES)
    throw std::runtime_error("X25519: no se pudo obtener la clave publica");
  return encode_key(std::string(reinterpret_cast<char*>(pub), len));
}

PKey new_x25519() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    throw std::runtime_error("X25519: no se pudo generar la clave");
  return PKey(key, &EVP_PKEY_free);
}

std::string raw_private(EVP_PKEY* key) {
  SecretBytes priv;
  size_t len = KEY_BYTES;
  if (EVP_PKEY_get_raw_private_key(key, priv.data, &len) != 1 || len != KEY_BYTES)
    throw std::runtime_error("X25519: no se pudo exportar la clave privada");
  return encode_key(std::string(reinterpret_cast<char*>(priv.data), len));
}

PKey load_private(const std::string& text) {
  std::string raw = decode_key(text);
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                        raw.size()),
           &EVP_PKEY_free);
  // OpenSSL has its own copy by now. Wiping before the null check covers the rejected key as well.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!key) throw KeyFormatError();
  return key;
}

}  // namespace

WgNotFoundError::WgNotFoundError() : std::runtime_error("No se encontro la herramienta 'wg' de WireGuard.") {}

// The base class is initialised before result_, so the message reads `result` before it is moved
// from.
WgProcessError::WgProcessError(const veltra::Argv& argv, veltra::RunResult result)
    : std::runtime_error(veltra::describe_argv(argv) + " termino con estado " + std::to_string(result.exit_code) +
                         ": " + veltra::trim(result.err)),
      result_(std::move(result)) {}

KeyFormatError::KeyFormatError()
    : std::invalid_argument("clave WireGuard no valida: debe ser base64 de 32 bytes (44 caracteres)") {}

// The length is not checked here. 32 bytes encode to 43 characters, and the loop adds one "=" to
// reach 44.
std::string encode_key(const std::string& raw32) {
  // Standard base64 is the URL-safe alphabet with two letters swapped, plus padding.
  std::string text = veltra::base64url_encode(raw32);
  for (char& c : text) c = (c == '-') ? '+' : (c == '_') ? '/' : c;
  while (text.size() % 4) text += '=';
  return text;
}

std::string decode_key(const std::string& text) {
  // The size test comes first, so the indexing never runs on short or empty text. A key with a
  // trailing newline has 45 characters and is refused; "==" at the end would mean 31 bytes.
  if (text.size() != KEY_TEXT || text[KEY_TEXT - 1] != '=' || text[KEY_TEXT - 2] == '=') throw KeyFormatError();
  std::string body = text.substr(0, KEY_TEXT - 1);
  for (char& c : body) {
    // Without this test URL-safe text would pass, since the decoder below takes that alphabet.
    if (c == '-' || c == '_') throw KeyFormatError();
    c = (c == '+') ? '-' : (c == '/') ? '_' : c;
  }
  auto raw = veltra::base64url_decode(body);
  if (!raw || raw->size() != KEY_BYTES) throw KeyFormatError();
  return *raw;
}

bool is_valid_key(const std::string& text) {
  try {
    decode_key(text);
    return true;
  } catch (const KeyFormatError&) {
    return false;
  }
}

std::vector<std::filesystem::path> wg_tool_dirs() {
  if (veltra::is_windows()) {
    std::string program_files = veltra::env_var("ProgramFiles").value_or("C:\\Program Files");
    return {veltra::join_os(program_files, "WireGuard"), "C:\\Program Files\\WireGuard"};
  }
  if (veltra::is_mac()) return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  return {};
}

std::optional<std::string> find_wg_tool(const std::string& name) { return find_executable(name, wg_tool_dirs()); }

std::optional<std::string> find_wg() { return find_wg_tool("wg"); }

veltra::RunResult run_wg(const veltra::Argv& args, const std::optional<std::string>& input_text, bool check) {
  auto wg = find_wg();
  if (!wg) throw WgNotFoundError();
  veltra::Argv argv = {*wg};
  argv.insert(argv.end(), args.begin(), args.end());
  veltra::RunOptions options;
  options.input = input_text;
  options.timeout = WG_TIMEOUT_SECONDS;
  auto result = veltra::process_runner().run(argv, options);
  // The exception is built from argv and the result, not from input_text, so a key belongs in
  // input_text rather than in args.
  if (check && !result.ok()) throw WgProcessError(argv, std::move(result));
  return result;
}

std::string genkey() {
  // A tool that is found but fails throws; there is no second try with OpenSSL. The trim removes
  // the newline that decode_key would refuse.
  if (find_wg()) return veltra::trim(run_wg({"genkey"}).out);
  return raw_private(new_x25519().get());
}

std::string pubkey(const std::string& private_key) {
  // The tool accepts leading blanks but not trailing ones; callers may pass a
  // key read from a file with either, so it gets the trimmed key.
  if (find_wg()) return veltra::trim(run_wg({"pubkey"}, veltra::trim(private_key) + "\n").out);
  return public_from_private(private_key);
}

std::string genpsk() {
  SecretBytes bytes;
  // The buffer starts as zeros, so an unchecked failure could yield a predictable key.
  if (RAND_bytes(bytes.data, KEY_BYTES) != 1) throw std::runtime_error("no hay bytes aleatorios del sistema");
  return encode_key(std::string(reinterpret_cast<char*>(bytes.data), KEY_BYTES));
}

std::pair<std::string, std::string> generate_keypair() {
  PKey key = new_x25519();
  // Both halves come from one key object, so they always match.
  return {raw_private(key.get()), raw_public(key.get())};
}

std::string public_from_private(const std::string& private_key) { return raw_public(load_private(private_key).get()); }

}  // namespace ostrel::wireguard
