/*
 * Exercises the unpadded base64url codec and the text cipher whose tokens are encoded with it.
 * Tokens are made with one fixed key and then read back, compared with each other, or decoded,
 * damaged and encoded again. A token that cannot be accepted comes back as an empty result, while
 * encrypting under an empty key throws.
 */
#include "base/token_cipher.h"

#include <gtest/gtest.h>

#include <set>

namespace veltra {
namespace {

const std::string KEY = "clave-compartida";
const std::string TOKEN_JSON = R"({"device_token":"d7f3a1","email":"ana@example.com"})";

TEST(Base64Url, MatchesTheRfcVectorsWithoutPaddingAndRefusesOtherText) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64url_encode(plain), encoded);
    EXPECT_EQ(base64url_decode(encoded), plain) << encoded;
  }
  // Padding, + and / are refused, and so are lengths of 1 and 5, whose last character cannot
  // complete a byte. Zh fails on its spare bits: h is 33, binary 100001, leaving 0001 after the
  // byte where Zg leaves 0000.
  for (const char* bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zm9vY", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(TokenCipher, RoundTripsAndEveryTokenIsFreshAndQuerySafe) {
  for (std::string plain : {TOKEN_JSON, std::string(), std::string("ñandú \xE2\x82\xAC", 10), std::string(3000, 'x')}) {
    std::string token = encrypt_text(KEY, plain);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(decrypt_text(KEY, token), plain);
  }
  std::set<std::string> tokens;
  for (int i = 0; i < 3; ++i) tokens.insert(encrypt_text(KEY, TOKEN_JSON));
  // The set merges equal strings, so a size of 3 proves that the same key and text never gave a
  // repeated token here.
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(base64url_decode(*tokens.begin())->at(0), '\x01');
}

TEST(TokenCipher, RefusesWrongKeyAndEveryAlteredByte) {
  std::string token = encrypt_text(KEY, TOKEN_JSON);
  EXPECT_FALSE(decrypt_text("otra-clave", token));
  EXPECT_FALSE(decrypt_text("", token));
  EXPECT_THROW(encrypt_text("", TOKEN_JSON), CipherError);

  std::string raw = *base64url_decode(token);
  // version, salt, nonce, first ciphertext byte, last ciphertext byte, tag
  for (size_t pos : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{28}, size_t{29}, raw.size() - 17,
                     raw.size() - 16, raw.size() - 1}) {
    std::string altered = raw;
    altered[pos] = static_cast<char>(altered[pos] ^ 0x01);
    EXPECT_FALSE(decrypt_text(KEY, base64url_encode(altered))) << "byte " << pos;
  }
  EXPECT_FALSE(decrypt_text(KEY, base64url_encode(raw.substr(0, raw.size() - 1))));
  // Version 1, salt 16, nonce 12 and tag 16 make 45 bytes, so 44 cannot hold even an empty
  // ciphertext.
  EXPECT_FALSE(decrypt_text(KEY, base64url_encode(raw.substr(0, 44))));
  EXPECT_FALSE(decrypt_text(KEY, token + "A"));
  EXPECT_FALSE(decrypt_text(KEY, token.substr(0, 10) + "+" + token.substr(11)));
  EXPECT_FALSE(decrypt_text(KEY, ""));
}

}  // namespace
}  // namespace veltra
