/*
 * XORs data with a repeating key, draws random keys and converts bytes to and from base64 text.
 * NewCipher settles the key; Encrypt then moves a position stored in the cipher, so decoding needs
 * the same call lengths in the same order from the same start. The other functions keep no state
 * here.
 */
#include "crypto/cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tovan::crypto {

Result<Cipher> NewCipher(std::span<const std::uint8_t> key) {
  if (key.empty()) return Error("empty cipher key");
  Bytes k(key.begin(), key.end());
  if (k.size() < kSessionKeySize) k.resize(kSessionKeySize, 0);
  return Cipher(std::move(k));
}

Bytes Cipher::Encrypt(std::span<const std::uint8_t> data) {
  Bytes out(data.size());
  const std::size_t k = key_.size();
  // With 16 key bytes and pos_ at 10, a 10-byte call uses key bytes 10 to 15, then 0 to 3.
  std::size_t j = static_cast<std::size_t>(pos_ % static_cast<std::int64_t>(k));
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[i] = data[i] ^ key_[j] ^ static_cast<std::uint8_t>(i);
    if (++j == k) j = 0;
  }
  pos_ += static_cast<std::int64_t>(data.size());
  return out;
}

Result<Bytes> NewSessionKey() {
  Bytes key(kSessionKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(buf);
  }
  return key;
}

std::string Base64Encode(std::span<const std::uint8_t> data) {
  // Four characters per started group of three bytes: 16 bytes give 4 * (18 / 3) = 24.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  if (data.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips surrounding whitespace and keeps the padding's zero bytes, so the
  // shape is checked here and the padding taken off afterwards.
  if (text.size() % 4 != 0) return Error("base64: length not a multiple of 4");
  // A third '=' is not counted, so the alphabet check below refuses it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return Error("base64: invalid character");
  }
  Bytes out(text.size() / 4 * 3);
  if (text.empty()) return out;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error("base64: invalid input");
  // "aGVsbA==" decodes to n = 6; taking off pad = 2 leaves the four bytes of "hell".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace tovan::crypto
