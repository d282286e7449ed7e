#pragma once
// A small, strict DNS message codec: what the fake DNS server and the UDP relay's local answers
// need, and nothing a hostile datagram can stretch. Names are in presentation form with a
// trailing dot ("example.com."); a '.' or '\' inside a label is escaped with '\', any other byte
// outside '!'..'~' as \DDD.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "base/error.hpp"

namespace tovan::fakedns {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;

// Limits on what is decoded.
inline constexpr std::size_t kMaxRecordsPerSection = 64;
inline constexpr int kMaxPointerHops = 16;
inline constexpr std::size_t kMaxNameWire = 255;  // RFC 1035, the final zero byte included
inline constexpr std::size_t kMaxLabel = 63;

struct Header {
  std::uint16_t ID = 0;
  bool QR = false;
  std::uint8_t Opcode = 0;
  bool AA = false, TC = false, RD = false, RA = false, Z = false, AD = false, CD = false;
  std::uint8_t Rcode = 0;
  bool operator==(const Header&) const = default;
};

struct Question {
  std::string Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = kClassIN;
  bool operator==(const Question&) const = default;
};

struct ResourceRecord {
  std::string Name;
  std::uint16_t Type = 0;
  std::uint16_t Class = kClassIN;
  std::uint32_t TTL = 0;
  Bytes Data;  // rdata as it stands; names inside it are not followed
  bool operator==(const ResourceRecord&) const = default;
};

struct DNSMessage {
  Header Hdr;
  std::vector<Question> Questions;
  std::vector<ResourceRecord> Answers, Authority, Additional;
  bool operator==(const DNSMessage&) const = default;
};

Result<DNSMessage> DecodeMessage(std::span<const std::uint8_t> wire);
// Names are written without compression.
Result<Bytes> EncodeMessage(const DNSMessage& msg);

// The answer skeleton for a query: its ID and opcode, QR, AA and RA set, RD and CD copied for a
// standard query, RCODE 0, and its first question.
DNSMessage NewReply(const DNSMessage& query);

ResourceRecord ARecord(std::string name, std::uint32_t ttl, const boost::asio::ip::address_v4& ip);
ResourceRecord AAAARecord(std::string name, std::uint32_t ttl, const boost::asio::ip::address_v6& ip);
// target in presentation form; fails for a name that cannot be written.
Result<ResourceRecord> PTRRecord(std::string name, std::uint32_t ttl, const std::string& target);

// "A", "AAAA", ... for the log; "TYPE<n>" for the rest.
std::string TypeName(std::uint16_t type);

}  // namespace tovan::fakedns
