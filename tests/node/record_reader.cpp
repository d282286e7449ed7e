/*
 * Parses the handshake request and the target record from raw MessagePack bytes, each against one
 * narrow encoding, and encodes the reply to the handshake. A cursor walks the payload, and its
 * reads return either a value or an error, which the record functions pass up at once. Both
 * parsers go through the same stages: the map header, then keys with their values, then a check
 * that no bytes are left. A payload is therefore accepted whole or not at all.
 */
#include "node/record_reader.hpp"

#include <fmt/format.h>

#include "crypto/cipher.hpp"

namespace tovan::testnode {

namespace {

class Reader {
 public:
  // Holds a view of the payload and not a copy, so the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }
  std::size_t pos() const { return pos_; }

  Result<std::uint8_t> byte() {
    if (pos_ >= data_.size()) return Error(fmt::format("truncated at byte {}", pos_));
    return data_[pos_++];
  }

  // Shifts in one byte at a time, highest first: 0x1f then 0x90 gives 0x1f << 8 | 0x90 = 8080. The
  // callers ask for 1, 2 or 4 bytes, so the shift drops nothing from the 64 bits.
  Result<std::uint64_t> bigEndian(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      auto b = byte();
      if (!b) return b.error();
      v = v << 8 | *b;
    }
    return v;
  }

  // A string in its shortest form only, as the client's writer must produce.
  Result<std::string> str(const char* what) {
    // The tag's offset is kept for the messages below, because pos_ has moved on by the time they
    // are built.
    const std::size_t at = pos_;
    auto tag = byte();
    if (!tag) return tag.error();
    std::uint64_t n = 0;
    std::uint64_t min = 0;
    // A top-bit pattern of 101 leaves five bits for the length: 0xa7 & 0x1f is 7. Such a string
    // holds at most 31 bytes and has no shorter form, so min stays 0.
    if ((*tag & 0xe0) == 0xa0) {
      n = *tag & 0x1f;
    } else if (*tag == 0xd9 || *tag == 0xda || *tag == 0xdb) {
      int width = *tag == 0xd9 ? 1 : *tag == 0xda ? 2 : 4;
      // The smallest length the next shorter form cannot hold. 0xd9 0x09 announces 9 bytes, less
      // than 32, and is refused.
      min = *tag == 0xd9 ? 32 : *tag == 0xda ? 256 : 65536;
      auto len = bigEndian(width);
      if (!len) return len.error();
      n = *len;
    } else {
      return Error(fmt::format("{} at byte {}: tag 0x{:02x} is not a string", what, at, *tag));
    }
    if (n < min) return Error(fmt::format("{} at byte {}: {} bytes not in the shortest string form", what, at, n));
    // Compares with what is left instead of adding n to pos_, so a huge announced length cannot
    // wrap around. It must come before the copy below.
    if (n > data_.size() - pos_) return Error(fmt::format("{} at byte {}: string runs past the end", what, at));
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    // Names the value side outright, since an Error can be built from a string too.
    return Result<std::string>(boost::system::in_place_value, std::move(s));
  }

  // Accepts one tag and no shorter form: with 0xcd, port 80 must come as 0xcd 0x00 0x50. A tag
  // other than 0xcc is read as two bytes wide, which fits the 0xcc and 0xcd passed here.
  Result<std::uint64_t> fixedUint(const char* what, std::uint8_t wantTag) {
    const std::size_t at = pos_;
    auto tag = byte();
    if (!tag) return tag.error();
    if (*tag != wantTag)
      return Error(fmt::format("{} at byte {}: tag 0x{:02x}, want 0x{:02x}", what, at, *tag, wantTag));
    return bigEndian(wantTag == 0xcc ? 1 : 2);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

Result<> expectKey(Reader& r, const char* want) {
  auto key = r.str("key");
  if (!key) return key.error();
  if (*key != want) return Error(fmt::format("key \"{}\" where \"{}\" belongs", *key, want));
  return {};
}

}  // namespace

Result<SeenHandshake> readHandshakeRequest(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  auto header = r.byte();
  if (!header) return header.error();
  if (*header != 0x81 && *header != 0x82) return Error(fmt::format("handshake map header 0x{:02x}", *header));

  SeenHandshake seen;
  if (auto k = expectKey(r, "token"); !k) return k.error();
  auto token = r.str("token");
  if (!token) return token.error();
  seen.token = std::move(*token);

  if (*header == 0x82) {
    if (auto k = expectKey(r, "random_key"); !k) return k.error();
    auto text = r.str("random_key");
    if (!text) return text.error();
    if (text->size() != 24) return Error(fmt::format("random_key of {} characters, want 24", text->size()));
    auto key = crypto::Base64Decode(*text);
    if (!key) return key.error().wrap("random_key");
    // The length check alone is not enough: 24 base64 characters carry 16 bytes with two padding
    // signs, but 17 or 18 with fewer.
    if (key->size() != crypto::kSessionKeySize)
      return Error(fmt::format("random_key decodes to {} bytes, want 16", key->size()));
    seen.key = std::move(*key);
  }
  if (!r.done()) return Error(fmt::format("{} stray bytes after the handshake map", payload.size() - r.pos()));
  return seen;
}

Result<client::TargetInfo> readTargetInfo(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  auto header = r.byte();
  if (!header) return header.error();
  if (*header != 0x84) return Error(fmt::format("target map header 0x{:02x}, want 0x84", *header));

  client::TargetInfo t;
  bool haveAddress = false, havePort = false, haveCommand = false, haveProtocol = false;
  // Four rounds with unknown and repeated keys refused mean that all four keys were present, so
  // the flags need no check after the loop.
  for (int i = 0; i < 4; ++i) {
    auto key = r.str("key");
    if (!key) return key.error();
    auto once = [&](bool& seen) -> Result<> {
      if (seen) return Error(fmt::format("key \"{}\" twice", *key));
      seen = true;
      return {};
    };
    // A repeated key is noted here but reported after its value is read, so a malformed value is
    // the error that shows first.
    Result<> ok;
    if (*key == "address") {
      ok = once(haveAddress);
      auto v = r.str("address");
      if (!v) return v.error();
      t.Address = std::move(*v);
    } else if (*key == "port") {
      ok = once(havePort);
      auto v = r.fixedUint("port", 0xcd);
      if (!v) return v.error();
      t.Port = static_cast<std::uint16_t>(*v);
    } else if (*key == "command") {
      ok = once(haveCommand);
      auto v = r.fixedUint("command", 0xcc);
      if (!v) return v.error();
      t.Command = static_cast<std::uint8_t>(*v);
    } else if (*key == "protocol_type") {
      ok = once(haveProtocol);
      auto v = r.fixedUint("protocol_type", 0xcc);
      if (!v) return v.error();
      t.ProtocolType = static_cast<std::uint8_t>(*v);
    } else {
      return Error(fmt::format("unexpected key \"{}\" in the target record", *key));
    }
    if (!ok) return ok.error();
  }
  if (!r.done()) return Error(fmt::format("{} stray bytes after the target map", payload.size() - r.pos()));
  if (t.Command != 1 && t.Command != 3) return Error(fmt::format("command {}", t.Command));
  // The two fields must agree: command 3 goes with protocol_type 1, command 1 with 0. This can be
  // checked only after the loop, as either may come first.
  if (t.ProtocolType != (t.Command == 3 ? 1 : 0))
    return Error(fmt::format("protocol_type {} with command {}", t.ProtocolType, t.Command));
  return t;
}

// Gives empty bytes when the writer reports an error, so a caller that cares must check for that.
Bytes encodeHandshakeResponse(bool success, const std::string& message) {
  client::MsgpackWriter w;
  w.mapHeader(2);
  w.str("success");
  w.boolean(success);
  w.str("message");
  w.str(message);
  auto out = w.finish();
  return out ? std::move(*out) : Bytes{};
}

}  // namespace tovan::testnode
