/*
 * Turns the handshake records into MessagePack bytes and a node's reply back into a record.
 * Encoding appends to one MsgpackWriter: a map header with the entry count, then keys and values
 * in turn, until finish() hands the buffer over. A length that does not fit just sets a flag, so
 * that error surfaces in finish() and not at the call that met it. Decoding runs nlohmann's SAX
 * parser, which calls ReplyReader back for each event; the reader tracks depth and the current
 * key, and its own finish() judges the types once parsing has ended.
 */
#include "client/wire_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovan::client {

// Most significant byte first: putBE(443, 2) shifts by 8, then by 0, and writes 0x01 0xbb. Higher
// bits are cut off, so callers pick a width that holds v.
void MsgpackWriter::putBE(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes just the count, so 4 entries give 0x84. The caller must follow with exactly that many key
// and value pairs; nothing here checks it.
void MsgpackWriter::mapHeader(std::size_t entries) {
  if (entries < 16) {
    put(static_cast<std::uint8_t>(0x80 | entries));
  } else if (entries <= 0xffff) {
    put(0xde);
    putBE(entries, 2);
  } else if (entries <= 0xffffffffu) {
    put(0xdf);
    putBE(entries, 4);
  } else {
    tooLong_ = true;
  }
}

void MsgpackWriter::str(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n < 256) {
    put(0xd9);
    putBE(n, 1);
  } else if (n < 65536) {
    put(0xda);
    putBE(n, 2);
  } else if (n <= 0xffffffffu) {
    put(0xdb);
    putBE(n, 4);
  } else {
    // The string is left out, so the buffer is no longer a valid record; the flag keeps finish()
    // from returning it.
    tooLong_ = true;
    return;
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void MsgpackWriter::u8(std::uint8_t v) {
  put(0xcc);
  put(v);
}

void MsgpackWriter::u16(std::uint16_t v) {
  put(0xcd);
  putBE(v, 2);
}

void MsgpackWriter::boolean(bool v) { put(v ? 0xc3 : 0xc2); }

// Moves the buffer out, so a writer serves for one record.
Result<Bytes> MsgpackWriter::finish() {
  if (tooLong_) return Error("msgpack: value too long to encode");
  return std::move(out_);
}

TargetInfo targetInfoFor(const socks5::Request& req) {
  return TargetInfo{req.Address, req.Port, req.Command,
                    static_cast<std::uint8_t>(req.Command == socks5::kCmdUdpAssociate ? 1 : 0)};
}

Result<Bytes> encodeHandshakeRequest(const HandshakeRequest& req) {
  MsgpackWriter w;
  // This count must agree with the condition below, or the node would read past the map or stop
  // short of the key.
  w.mapHeader(req.RandomKey.empty() ? 1 : 2);
  w.str("token");
  w.str(req.Token);
  if (!req.RandomKey.empty()) {
    w.str("random_key");
    w.str(req.RandomKey);
  }
  return w.finish();
}

namespace {

// Deep enough for any reply a node means; the reader recurses once per level, so a reply of
// nested one-element arrays must not get to choose how deep the stack goes.
constexpr std::size_t kMaxReplyDepth = 64;

// Reads the reply map without building a document: only the two known keys at the top level are
// kept, everything else is walked and dropped. Later duplicates win, as in a decoded map.
class ReplyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  bool null() override { return scalar(json::value_t::null, {}); }
  bool boolean(bool v) override { return scalar(json::value_t::boolean, json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json::value_t::number_integer, json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json::value_t::number_unsigned, json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json::value_t::number_float, json(v)); }
  bool string(string_t& v) override { return scalar(json::value_t::string, json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(json::value_t::binary, {}); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Deeper keys are dropped so that key_ still names the top-level entry. In a top-level array
  // depth_ is also 1, but key_ stays empty and matches no field.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = fmt::format("msgpack: {}", e.what());
    return false;
  }

  Result<HandshakeResponse> finish(bool parsed) const {
    if (!parsed) return Error(error_.empty() ? std::string("msgpack: invalid reply") : error_);
    if (topType_ != json::value_t::object)
      return Error(fmt::format("msgpack: reply is a {}, not a map", json(topType_).type_name()));
    HandshakeResponse resp;
    // A nil value decodes as the zero value; any other type is a decoding failure.
    if (success_.type != json::value_t::null) {
      if (success_.type != json::value_t::boolean)
        return Error(fmt::format("msgpack: success is a {}, not a bool", json(success_.type).type_name()));
      resp.Success = success_.value.get<bool>();
    }
    if (message_.type != json::value_t::null) {
      if (message_.type != json::value_t::string)
        return Error(fmt::format("msgpack: message is a {}, not a string", json(message_.type).type_name()));
      resp.Message = message_.value.get<std::string>();
    }
    return resp;
  }

 private:
  // The type is stored beside the value because binary data and containers arrive with an empty
  // json, which alone would pass for nil.
  struct Field {
    json::value_t type = json::value_t::null;
    json value;
  };

  Field* field() {
    if (depth_ != 1) return nullptr;
    if (key_ == "success") return &success_;
    if (key_ == "message") return &message_;
    return nullptr;
  }

  bool scalar(json::value_t type, json value) {
    if (depth_ == 0) topType_ = type;
    // Replacing the whole Field lets a later duplicate win with its type too: a string followed by
    // nil ends as nil.
    if (Field* f = field()) *f = Field{type, std::move(value)};
    return true;
  }

  // The field is recorded before depth_ grows, while the key still applies. For {"success":
  // [true]} success becomes an array, which finish() refuses, and the inner true at depth 2 is
  // ignored.
  bool open(json::value_t type) {
    if (depth_ == 0) topType_ = type;
    if (Field* f = field()) *f = Field{type, {}};
    if (++depth_ > kMaxReplyDepth) {
      error_ = fmt::format("msgpack: reply nested deeper than {} levels", kMaxReplyDepth);
      return false;  // stops the reader before it goes any deeper
    }
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  json::value_t topType_ = json::value_t::discarded;
  std::string key_;
  Field success_, message_;
  std::string error_;
};

}  // namespace

Result<HandshakeResponse> decodeHandshakeResponse(std::span<const std::uint8_t> payload) {
  ReplyReader reader;
  bool parsed = false;
  try {
    // Strict mode is the default, so bytes left over after the first value make the parse fail.
    parsed = nlohmann::json::sax_parse(payload.begin(), payload.end(), &reader,
                                       nlohmann::json::input_format_t::msgpack);
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("msgpack: {}", e.what()));
  }
  return reader.finish(parsed);
}

Result<Bytes> encodeTargetInfo(const TargetInfo& target) {
  MsgpackWriter w;
  // Counts the pairs written below; a new field must raise it.
  w.mapHeader(4);
  w.str("address");
  w.str(target.Address);
  w.str("port");
  w.u16(target.Port);
  w.str("command");
  w.u8(target.Command);
  w.str("protocol_type");
  w.u8(target.ProtocolType);
  return w.finish();
}

}  // namespace tovan::client
