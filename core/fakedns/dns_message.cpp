/*
 * Converts DNS messages between wire bytes and DNSMessage, and builds replies and records.
 * DecodeMessage moves a Reader through the bytes field by field, so its reads must keep the wire
 * order; EncodeMessage appends the same fields in the same order to a buffer. Names are held as
 * text with special bytes escaped: Reader::name writes that form and appendName reads it, so the
 * two have to change together. The first failure ends the work with an Error, and the partly built
 * output is dropped.
 */
#include "fakedns/dns_message.hpp"

#include <cctype>

#include <fmt/format.h>

namespace tovan::fakedns {
namespace {

// A bounds-checked cursor. pos_ never passes the end, which keeps the unsigned w_.size() - pos_ in
// the checks from wrapping. It only views the message, so the bytes must outlive it; the values it
// returns are copies.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> wire) : w_(wire) {}

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == w_.size(); }

  Result<std::uint16_t> u16() {
    if (w_.size() - pos_ < 2) return Error("dns: message truncated");
    std::uint16_t v = static_cast<std::uint16_t>(w_[pos_] << 8 | w_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  // A failed read is not rolled back: if only the first half is there, its two bytes are already
  // consumed. Callers give up on the message at the first error.
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return hi.error();
    auto lo = u16();
    if (!lo) return lo.error();
    return std::uint32_t{*hi} << 16 | *lo;
  }
  Result<Bytes> bytes(std::size_t n) {
    if (w_.size() - pos_ < n) return Error("dns: message truncated");
    Bytes out(w_.begin() + pos_, w_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }

  // A name, following compression pointers only to earlier bytes and at most kMaxPointerHops times.
  Result<std::string> name() {
    std::string out;
    // p walks the name and may jump, while pos_ is where the next field starts. pos_ is set once,
    // just after the first pointer or, without one, after the closing zero byte.
    std::size_t p = pos_, wireLen = 0;
    bool jumped = false;
    int hops = 0;
    for (;;) {
      if (p >= w_.size()) return Error("dns: name truncated");
      const std::uint8_t len = w_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= w_.size()) return Error("dns: name truncated");
        const std::size_t target = std::size_t{len & 0x3Fu} << 8 | w_[p + 1];
        // Pointing backwards does not by itself end the loop: a pointer at 20 to a label at 10
        // that runs up to 20 meets the same pointer again. The hop limit and the length limit stop
        // such a cycle.
        if (target >= p) return Error("dns: compression pointer does not point backwards");
        if (++hops > kMaxPointerHops) return Error("dns: too many compression pointers");
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      if (len & 0xC0) return Error("dns: reserved label type");
      // Counts the expanded name, one length byte per label and the closing zero included: "a.b."
      // takes 2 + 2 + 1 = 5. len is at most 63 here, since both top bits are clear.
      wireLen += 1 + len;
      if (wireLen > kMaxNameWire) return Error("dns: name longer than 255 bytes");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        break;
      }
      if (w_.size() - p - 1 < len) return Error("dns: name truncated");
      for (std::size_t i = p + 1; i <= p + len; ++i) appendEscaped(out, w_[i]);
      out += '.';
      p += 1 + len;
    }
    if (out.empty()) out = ".";
    return Result<std::string>(boost::system::in_place_value, std::move(out));  // not the Error(string)
  }

 private:
  // Keeps a dot inside a label apart from the dots between labels. Bytes outside '!' to '~' become
  // three decimal digits, so a space is written as \032.
  static void appendEscaped(std::string& out, std::uint8_t c) {
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < '!' || c > '~') {
      out += fmt::format("\\{:03d}", c);
    } else {
      out += static_cast<char>(c);
    }
  }

  std::span<const std::uint8_t> w_;
  std::size_t pos_ = 0;
};

// Writes the name uncompressed. On failure the labels already appended stay in out, so the caller
// has to discard the buffer.
Result<> appendName(Bytes& out, const std::string& name) {
  if (name.empty()) return Error("dns: empty name");
  if (name == ".") {
    out.push_back(0);
    return {};
  }
  // Starts at 1 for the closing zero byte, so the limit covers the whole encoded name.
  std::size_t wireLen = 1;
  std::string label;
  // Writes the collected label behind its length byte. An empty label is refused because its zero
  // length would end the name early: "a..b" fails at the second dot.
  auto flush = [&]() -> Result<> {
    if (label.empty()) return Error(fmt::format("dns: empty label in {}", name));
    if (label.size() > kMaxLabel) return Error(fmt::format("dns: label longer than 63 bytes in {}", name));
    wireLen += 1 + label.size();
    if (wireLen > kMaxNameWire) return Error(fmt::format("dns: name longer than 255 bytes: {}", name));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return {};
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (auto r = flush(); !r) return r;
      continue;
    }
    if (c == '\\') {
      // Three digits after the backslash form one byte, so \046 puts a dot inside the label
      // without ending it, and \256 is refused. With fewer than three digits the next character is
      // taken literally.
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) && std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Error(fmt::format("dns: bad escape in {}", name));
        label += static_cast<char>(v);
        i += 3;
      } else if (i + 1 < name.size()) {
        label += name[++i];
      } else {
        return Error(fmt::format("dns: trailing backslash in {}", name));
      }
      continue;
    }
    label += c;
  }
  if (!label.empty()) {  // a name without its trailing dot is taken as complete all the same
    if (auto r = flush(); !r) return r;
  }
  out.push_back(0);
  return {};
}

void appendU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Data is copied as raw bytes whatever the type. A record is appended only once all its fields
// have been read.
Result<std::vector<ResourceRecord>> readRecords(Reader& r, std::uint16_t count) {
  std::vector<ResourceRecord> rrs;
  for (std::uint16_t i = 0; i < count; ++i) {
    ResourceRecord rr;
    auto name = r.name();
    if (!name) return name.error();
    rr.Name = std::move(*name);
    auto type = r.u16();
    if (!type) return type.error();
    auto cls = r.u16();
    if (!cls) return cls.error();
    auto ttl = r.u32();
    if (!ttl) return ttl.error();
    auto len = r.u16();
    if (!len) return len.error();
    auto data = r.bytes(*len);
    if (!data) return data.error();
    rr.Type = *type;
    rr.Class = *cls;
    rr.TTL = *ttl;
    rr.Data = std::move(*data);
    rrs.push_back(std::move(rr));
  }
  return rrs;
}

Result<> appendRecords(Bytes& out, const std::vector<ResourceRecord>& rrs) {
  for (const auto& rr : rrs) {
    if (auto r = appendName(out, rr.Name); !r) return r;
    // Checked before the length is narrowed to 16 bits; a longer value would be written with a
    // length that does not match its data.
    if (rr.Data.size() > 0xFFFF) return Error("dns: rdata longer than 65535 bytes");
    appendU16(out, rr.Type);
    appendU16(out, rr.Class);
    appendU16(out, static_cast<std::uint16_t>(rr.TTL >> 16));
    appendU16(out, static_cast<std::uint16_t>(rr.TTL));
    appendU16(out, static_cast<std::uint16_t>(rr.Data.size()));
    out.insert(out.end(), rr.Data.begin(), rr.Data.end());
  }
  return {};
}

}  // namespace

Result<DNSMessage> DecodeMessage(std::span<const std::uint8_t> wire) {
  if (wire.size() < 12) return Error("dns: message shorter than its header");
  if (wire.size() > 0xFFFF) return Error("dns: message longer than 65535 bytes");
  Reader r(wire);
  DNSMessage m;
  // The header's six 16-bit fields take exactly the 12 bytes checked above, so these reads and the
  // four counts below cannot fail and are dereferenced directly.
  m.Hdr.ID = *r.u16();
  const std::uint16_t flags = *r.u16();
  // For example, 0x8583 gives QR, AA, RD and RA set, Opcode 0 and Rcode 3.
  m.Hdr.QR = flags & 0x8000;
  m.Hdr.Opcode = static_cast<std::uint8_t>(flags >> 11 & 0xF);
  m.Hdr.AA = flags & 0x0400;
  m.Hdr.TC = flags & 0x0200;
  m.Hdr.RD = flags & 0x0100;
  m.Hdr.RA = flags & 0x0080;
  m.Hdr.Z = flags & 0x0040;
  m.Hdr.AD = flags & 0x0020;
  m.Hdr.CD = flags & 0x0010;
  m.Hdr.Rcode = static_cast<std::uint8_t>(flags & 0xF);
  std::uint16_t counts[4];
  for (auto& c : counts) {
    c = *r.u16();
    if (c > kMaxRecordsPerSection) return Error(fmt::format("dns: {} records in one section", c));
  }
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return name.error();
    q.Name = std::move(*name);
    auto type = r.u16();
    if (!type) return type.error();
    auto cls = r.u16();
    if (!cls) return cls.error();
    q.Type = *type;
    q.Class = *cls;
    m.Questions.push_back(std::move(q));
  }
  std::vector<ResourceRecord>* sections[3] = {&m.Answers, &m.Authority, &m.Additional};
  for (int s = 0; s < 3; ++s) {
    auto rrs = readRecords(r, counts[s + 1]);
    if (!rrs) return rrs.error();
    *sections[s] = std::move(*rrs);
  }
  // The counts must account for the whole message; leftover bytes make it invalid.
  if (!r.atEnd()) return Error(fmt::format("dns: {} bytes after the last record", wire.size() - r.pos()));
  return m;
}

Result<Bytes> EncodeMessage(const DNSMessage& m) {
  for (std::size_t n : {m.Questions.size(), m.Answers.size(), m.Authority.size(), m.Additional.size()})
    if (n > kMaxRecordsPerSection) return Error(fmt::format("dns: {} records in one section", n));
  Bytes out;
  const Header& h = m.Hdr;
  appendU16(out, h.ID);
  std::uint16_t flags = static_cast<std::uint16_t>((h.Opcode & 0xF) << 11 | (h.Rcode & 0xF));
  if (h.QR) flags |= 0x8000;
  if (h.AA) flags |= 0x0400;
  if (h.TC) flags |= 0x0200;
  if (h.RD) flags |= 0x0100;
  if (h.RA) flags |= 0x0080;
  if (h.Z) flags |= 0x0040;
  if (h.AD) flags |= 0x0020;
  if (h.CD) flags |= 0x0010;
  appendU16(out, flags);
  for (std::size_t n : {m.Questions.size(), m.Answers.size(), m.Authority.size(), m.Additional.size()})
    appendU16(out, static_cast<std::uint16_t>(n));
  for (const auto& q : m.Questions) {
    if (auto r = appendName(out, q.Name); !r) return r.error();
    appendU16(out, q.Type);
    appendU16(out, q.Class);
  }
  for (const auto* s : {&m.Answers, &m.Authority, &m.Additional})
    if (auto r = appendRecords(out, *s); !r) return r.error();
  // The final size is known only here, since names are written out in full. A message that arrived
  // compressed can therefore pass decoding and still be too long to encode.
  if (out.size() > 0xFFFF) return Error("dns: message longer than 65535 bytes");
  return out;
}

// Copies only the first question, and leaves the answers and Rcode for the caller to fill in. RD
// and CD are carried over only for Opcode 0, the standard query.
DNSMessage NewReply(const DNSMessage& q) {
  DNSMessage r;
  r.Hdr.ID = q.Hdr.ID;
  r.Hdr.QR = true;
  r.Hdr.Opcode = q.Hdr.Opcode;
  if (q.Hdr.Opcode == 0) {
    r.Hdr.RD = q.Hdr.RD;
    r.Hdr.CD = q.Hdr.CD;
  }
  r.Hdr.AA = true;
  r.Hdr.RA = true;
  if (!q.Questions.empty()) r.Questions.push_back(q.Questions.front());
  return r;
}

ResourceRecord ARecord(std::string name, std::uint32_t ttl, const boost::asio::ip::address_v4& ip) {
  auto b = ip.to_bytes();
  return {std::move(name), kTypeA, kClassIN, ttl, Bytes(b.begin(), b.end())};
}

ResourceRecord AAAARecord(std::string name, std::uint32_t ttl, const boost::asio::ip::address_v6& ip) {
  auto b = ip.to_bytes();
  return {std::move(name), kTypeAAAA, kClassIN, ttl, Bytes(b.begin(), b.end())};
}

// Can fail, unlike the address records: target has to be encoded as a name and follows the same
// escape and length rules.
Result<ResourceRecord> PTRRecord(std::string name, std::uint32_t ttl, const std::string& target) {
  Bytes data;
  if (auto r = appendName(data, target); !r) return r.error();
  return ResourceRecord{std::move(name), kTypePTR, kClassIN, ttl, std::move(data)};
}

// Types not listed keep their number, so 99 gives "TYPE99".
std::string TypeName(std::uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 41: return "OPT";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    case 255: return "ANY";
    default: return fmt::format("TYPE{}", type);
  }
}

}  // namespace tovan::fakedns
