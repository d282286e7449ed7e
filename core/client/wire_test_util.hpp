#pragma once
// Wire bytes written out by hand, apart from frame.cpp and wire_records.cpp, so tests of either
// end compare against the protocol rather than against the code under test.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "client/frame.hpp"

namespace tovan::client {

inline Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame's 4-byte big-endian length.
inline Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

inline Bytes framed(const Bytes& payload) { return cat({header(static_cast<std::uint32_t>(payload.size())), payload}); }

}  // namespace tovan::client
