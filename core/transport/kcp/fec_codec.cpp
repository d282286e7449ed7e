/*
 * Sends datagrams in groups of ten data and three Reed-Solomon parity shards, and rebuilds lost
 * data shards on the receiving side. Both directions rest on one generator matrix: the encoder
 * multiplies by its parity rows, the decoder inverts the rows of the shards that arrived. The
 * seqid modulo the group size picks a shard's row, so encode must be called in sending order,
 * while decode accepts shards in whatever order they come.
 */
#include "transport/kcp/fec_codec.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <cstring>

#include <isa-l/erasure_code.h>

namespace tovan::transport::kcp {
namespace {

// The listener's counter wraps at a multiple of the group size, so groups stay aligned.
constexpr std::uint32_t kSeqidWrap = 0xffffffffu / kGroupSize * kGroupSize;
constexpr std::size_t kGroupsKept = 3;
constexpr std::uint32_t kGroupExpiryMs = 60000;

// Header fields are little-endian on the wire.
using boost::endian::load_little_u16;
using boost::endian::load_little_u32;
using boost::endian::store_little_u16;
using boost::endian::store_little_u32;

std::uint8_t gfPow(std::uint8_t base, int exp) {
  std::uint8_t r = 1;  // 0^0 = 1, as in the library's Vandermonde matrix
  for (int i = 0; i < exp; ++i) r = gf_mul(r, base);
  return r;
}

// V * inv(top) turns the first ten rows into the identity, so data shards travel unchanged.
// Multiplying by an invertible matrix keeps every ten rows independent, which is why any ten
// shards of a group suffice.
Matrix buildMatrix() {
  std::uint8_t v[kGroupSize][kDataShards];
  for (int r = 0; r < kGroupSize; ++r)
    for (int c = 0; c < kDataShards; ++c) v[r][c] = gfPow(static_cast<std::uint8_t>(r), c);
  std::uint8_t top[kDataShards * kDataShards];
  std::uint8_t inv[kDataShards * kDataShards];
  for (int r = 0; r < kDataShards; ++r)
    for (int c = 0; c < kDataShards; ++c) top[r * kDataShards + c] = v[r][c];
  // The inversion overwrites its input, so top is a copy: v is still read in the product below.
  gf_invert_matrix(top, inv, kDataShards);  // Vandermonde with distinct rows: always invertible
  Matrix m{};
  for (int r = 0; r < kGroupSize; ++r)
    for (int c = 0; c < kDataShards; ++c) {
      std::uint8_t acc = 0;
      for (int k = 0; k < kDataShards; ++k) acc ^= gf_mul(v[r][k], inv[k * kDataShards + c]);
      m[r][c] = acc;
    }
  return m;
}

}  // namespace

const Matrix& encodingMatrix() {
  static const Matrix m = buildMatrix();
  return m;
}

FecEncoder::FecEncoder() : tables_(32 * kDataShards * kParityShards) {
  std::uint8_t rows[kParityShards * kDataShards];
  for (int r = 0; r < kParityShards; ++r)
    for (int c = 0; c < kDataShards; ++c) rows[r * kDataShards + c] = encodingMatrix()[kDataShards + r][c];
  ec_init_tables(kDataShards, kParityShards, rows, tables_.data());
}

// The datagram must hold at least 8 bytes, as the size field is written at offset 6. That field is
// filled in before the shard is copied, because the parity covers it too.
void FecEncoder::encode(std::span<std::uint8_t> datagram, std::vector<std::vector<std::uint8_t>>& parity) {
  store_little_u32(datagram.data(), next_);
  store_little_u16(datagram.data() + 4, kTypeData);
  next_ = next_ + 1;
  store_little_u16(datagram.data() + kFecHeaderSize, static_cast<std::uint16_t>(datagram.size() - kFecHeaderSize));
  auto shard = datagram.subspan(kFecHeaderSize);
  shards_[count_].assign(shard.begin(), shard.end());
  maxSize_ = std::max(maxSize_, shard.size());
  if (++count_ < kDataShards) return;

  std::uint8_t* data[kDataShards];
  std::uint8_t* coding[kParityShards];
  for (int i = 0; i < kDataShards; ++i) {
    // ISA-L reads the same length from each shard. With shards of 20 to 47 bytes, all become 47
    // and each parity datagram is 53.
    shards_[i].resize(maxSize_, 0);
    data[i] = shards_[i].data();
  }
  for (int i = 0; i < kParityShards; ++i) {
    // Growing parity may move the inner vectors but not their heap buffers, so the pointers kept
    // in coding stay valid.
    auto& p = parity.emplace_back(kFecHeaderSize + maxSize_);
    store_little_u32(p.data(), next_);
    store_little_u16(p.data() + 4, kTypeParity);
    next_ = (next_ + 1) % kSeqidWrap;  // only a parity datagram can end a group, so only it wraps
    coding[i] = p.data() + kFecHeaderSize;
  }
  ec_encode_data(static_cast<int>(maxSize_), kDataShards, kParityShards, tables_.data(), data, coding);
  count_ = 0;
  maxSize_ = 0;
}

FecDecoder::FecDecoder() = default;

std::vector<std::vector<std::uint8_t>> FecDecoder::decode(std::span<const std::uint8_t> datagram,
                                                          std::uint32_t nowMs) {
  if (datagram.size() < kFecHeaderSize) return {};
  const std::uint32_t seqid = load_little_u32(datagram.data());
  const std::uint16_t type = load_little_u16(datagram.data() + 4);
  const int slot = static_cast<int>(seqid % kGroupSize);
  // A datagram whose type does not fit its slot belongs to no group we can rebuild.
  if ((slot < kDataShards) != (type == kTypeData)) return {};
  const std::uint32_t first = seqid - static_cast<std::uint32_t>(slot);

  // The signed difference keeps the age right when nowMs wraps. A group's ts is set at its first
  // datagram and not renewed by later ones.
  while (!groups_.empty() && static_cast<std::int32_t>(nowMs - groups_.front().ts) > static_cast<std::int32_t>(kGroupExpiryMs))
    groups_.pop_front();
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.first == first; });
  if (it == groups_.end()) {
    // Order in the list is that of first arrival, not of seqid. With groups 0, 13 and 26 held in
    // that order, seqid 39 drops group 0, complete or not.
    if (groups_.size() >= kGroupsKept) groups_.pop_front();
    Group g;
    g.first = first;
    g.ts = nowMs;
    groups_.push_back(std::move(g));
    it = std::prev(groups_.end());
  }
  Group& g = *it;
  if (g.done || g.have[slot]) return {};
  auto shard = datagram.subspan(kFecHeaderSize);
  g.shards[slot].assign(shard.begin(), shard.end());
  g.have[slot] = true;
  ++g.count;
  if (slot < kDataShards) ++g.dataCount;
  if (g.dataCount == kDataShards) {
    g.done = true;  // nothing lost: keep only the mark, so late parity is ignored
    for (auto& s : g.shards) s = {};
    return {};
  }
  if (g.count < kDataShards) return {};
  auto out = recover(g);
  g.done = true;
  for (auto& s : g.shards) s = {};
  return out;
}

// Runs with exactly ten shards in hand, at least one of them parity, so one to three data shards
// are missing. A parity shard already has its group's padded length, which makes len right even
// when the longest data shard is a lost one.
std::vector<std::vector<std::uint8_t>> FecDecoder::recover(Group& g) {
  std::size_t len = 0;
  for (int i = 0; i < kGroupSize; ++i)
    if (g.have[i]) len = std::max(len, g.shards[i].size());
  // The first 10 shards at hand; their rows of the encoding matrix, inverted, give the data.
  std::uint8_t sub[kDataShards * kDataShards];
  std::uint8_t inv[kDataShards * kDataShards];
  std::uint8_t* in[kDataShards];
  for (int i = 0, n = 0; i < kGroupSize && n < kDataShards; ++i) {
    if (!g.have[i]) continue;
    g.shards[i].resize(len, 0);
    in[n] = g.shards[i].data();
    std::memcpy(sub + n * kDataShards, encodingMatrix()[i].data(), kDataShards);
    ++n;
  }
  if (gf_invert_matrix(sub, inv, kDataShards) != 0) return {};
  std::vector<int> missing;
  for (int d = 0; d < kDataShards; ++d)
    if (!g.have[d]) missing.push_back(d);
  const int rows = static_cast<int>(missing.size());
  std::vector<std::uint8_t> decodeRows(static_cast<std::size_t>(rows) * kDataShards);
  // Row d of inv expresses data shard d in terms of the shards in hand, so only the rows of lost
  // shards are multiplied out.
  for (int r = 0; r < rows; ++r)
    std::memcpy(decodeRows.data() + r * kDataShards, inv + missing[r] * kDataShards, kDataShards);
  std::vector<std::uint8_t> tables(32 * kDataShards * static_cast<std::size_t>(rows));
  ec_init_tables(kDataShards, rows, decodeRows.data(), tables.data());
  std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(rows), std::vector<std::uint8_t>(len));
  std::vector<std::uint8_t*> outPtrs;
  for (auto& o : out) outPtrs.push_back(o.data());
  ec_encode_data(static_cast<int>(len), kDataShards, rows, tables.data(), in, outPtrs.data());
  return out;
}

}  // namespace tovan::transport::kcp
