#pragma once
// The session cipher: a position-keyed XOR that the node applies to the handshake reply and
// the target record. It hides the records from casual inspection; it is not real encryption.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovan::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSessionKeySize = 16;

class Cipher {
 public:
  // Same key, position 0: each record of a session is transformed from the start of the key.
  Cipher Clone() const { return Cipher(key_); }

  // Byte i of a call becomes data[i] ^ key[(pos + i) % k] ^ (i % 256); pos then advances.
  // Encrypt and Decrypt are the same transform.
  Bytes Encrypt(std::span<const std::uint8_t> data);
  Bytes Decrypt(std::span<const std::uint8_t> data) { return Encrypt(data); }

  const Bytes& key() const { return key_; }
  std::int64_t position() const { return pos_; }

 private:
  friend Result<Cipher> NewCipher(std::span<const std::uint8_t> key);
  explicit Cipher(Bytes key) : key_(std::move(key)) {}

  Bytes key_;
  std::int64_t pos_ = 0;
};

// Keys shorter than 16 bytes are zero-padded to 16; longer ones are used as they are.
// An empty key is refused: every session draws its own key.
Result<Cipher> NewCipher(std::span<const std::uint8_t> key);

// 16 bytes from the operating system's random source.
Result<Bytes> NewSessionKey();

// Standard alphabet with "=" padding (24 characters for a session key).
std::string Base64Encode(std::span<const std::uint8_t> data);
// Strict: padded standard alphabet only, no whitespace.
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace tovan::crypto
