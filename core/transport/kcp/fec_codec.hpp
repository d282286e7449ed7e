#pragma once
// Forward error correction as the node's KCP library frames it: every datagram starts with
// seqid u32 | type u16 (0xf1 data, 0xf2 parity); a data datagram then has size u16 (2 + the KCP
// bytes) and the KCP bytes. Each run of 10 data datagrams is followed by 3 parity datagrams,
// Reed-Solomon over GF(2^8) of the data shards (the datagram from byte 6 on, zero-padded to the
// longest of the group), with the library's encoding matrix.
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tovan::transport::kcp {

inline constexpr int kDataShards = 10;
inline constexpr int kParityShards = 3;
inline constexpr int kGroupSize = kDataShards + kParityShards;
inline constexpr std::size_t kFecHeaderSize = 6;
inline constexpr std::size_t kFecDataHeaderSize = 8;  // with the size field
inline constexpr std::uint16_t kTypeData = 0xf1;
inline constexpr std::uint16_t kTypeParity = 0xf2;

using Matrix = std::array<std::array<std::uint8_t, kDataShards>, kGroupSize>;

// Rows 0-9 the identity, rows 10-12 the parity rows: V * inv(V top), V the 13x10 Vandermonde
// matrix r^c. ISA-L's own generators give other rows, and so parity the node cannot use.
const Matrix& encodingMatrix();

class FecEncoder {
 public:
  FecEncoder();
  // datagram: 8 bytes of room, then the KCP bytes. Fills in seqid, type and size. When it completes
  // a group, the group's 3 parity datagrams are appended to parity, to be sent right after it.
  void encode(std::span<std::uint8_t> datagram, std::vector<std::vector<std::uint8_t>>& parity);

  std::uint32_t nextSeqid() const { return next_; }
  void setNextSeqid(std::uint32_t seqid) { next_ = seqid; }  // tests: the wrap

 private:
  std::uint32_t next_ = 0;
  int count_ = 0;
  std::size_t maxSize_ = 0;  // longest shard of the group, from byte 6
  std::array<std::vector<std::uint8_t>, kDataShards> shards_;
  std::vector<std::uint8_t> tables_;
};

class FecDecoder {
 public:
  FecDecoder();
  // One received FEC datagram (header included). Returns the data shards it made recoverable, each
  // from byte 6 on (size field first) and padded to the group's longest shard.
  std::vector<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> datagram, std::uint32_t nowMs);

 private:
  struct Group {
    std::uint32_t first = 0;  // seqid of slot 0
    std::uint32_t ts = 0;
    std::array<std::vector<std::uint8_t>, kGroupSize> shards;
    std::array<bool, kGroupSize> have{};
    int count = 0;
    int dataCount = 0;
    bool done = false;
  };
  std::vector<std::vector<std::uint8_t>> recover(Group& g);

  std::deque<Group> groups_;  // a few recent groups, oldest first
};

}  // namespace tovan::transport::kcp
