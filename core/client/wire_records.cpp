#include "client/wire_records.hpp"

#include <nlohmann/json.hpp>

namespace tovan::client {

void MsgpackWriter::putBE(std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
}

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
  w.mapHeader(req.RandomKey.empty() ? 1 : 2);
  w.str("token");
  w.str(req.Token);
  if (!req.RandomKey.empty()) {
    w.str("random_key");
    w.str(req.RandomKey);
  }
  return w.finish();
}

Result<HandshakeResponse> decodeHandshakeResponse(std::span<const std::uint8_t> payload) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::from_msgpack(payload.begin(), payload.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("msgpack: {}", e.what()));
  }
  if (!doc.is_object()) return Error(fmt::format("msgpack: reply is a {}, not a map", doc.type_name()));
  HandshakeResponse resp;
  // A nil value decodes as the zero value; any other type is a decoding failure.
  if (auto it = doc.find("success"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error(fmt::format("msgpack: success is a {}, not a bool", it->type_name()));
    resp.Success = it->get<bool>();
  }
  if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Error(fmt::format("msgpack: message is a {}, not a string", it->type_name()));
    resp.Message = it->get<std::string>();
  }
  return resp;
}

Result<Bytes> encodeTargetInfo(const TargetInfo& target) {
  MsgpackWriter w;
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
