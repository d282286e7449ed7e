#include "transport/kcp/fec_codec.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovan::transport::kcp {
namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at = 0) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | std::uint32_t{d[at + 3]} << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

TEST(FecMatrix, ParityRowsAreTheNodeLibrarys) {
  const std::uint8_t want[3][10] = {
      {0x81, 0x96, 0xaf, 0xb8, 0xd2, 0xc4, 0xfe, 0xe8, 0x03, 0x02},
      {0x96, 0x81, 0xb8, 0xaf, 0xc4, 0xd2, 0xe8, 0xfe, 0x02, 0x03},
      {0xbf, 0xd6, 0x62, 0x0a, 0x06, 0x6f, 0xdf, 0xb7, 0x05, 0x04},
  };
  const auto& m = encodingMatrix();
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(m[r][c], r == c ? 1 : 0) << r << "," << c;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(m[10 + r][c], want[r][c]) << r << "," << c;
}

// Data datagram i of the vector group: its shard (size field and KCP bytes) is 20 + 3i bytes,
// KCP byte j (counted within the shard) being i*37 + j*11 + 5.
std::vector<std::uint8_t> vectorDatagram(int i) {
  const std::size_t shard = 20 + 3 * static_cast<std::size_t>(i);
  std::vector<std::uint8_t> d(kFecHeaderSize + shard);
  for (std::size_t j = 2; j < shard; ++j) d[kFecHeaderSize + j] = static_cast<std::uint8_t>(i * 37 + j * 11 + 5);
  return d;
}

std::vector<std::vector<std::uint8_t>> encodeVectorGroup(std::vector<std::vector<std::uint8_t>>* sent = nullptr) {
  FecEncoder enc;
  std::vector<std::vector<std::uint8_t>> parity;
  for (int i = 0; i < 10; ++i) {
    auto d = vectorDatagram(i);
    enc.encode(d, parity);
    if (sent) sent->push_back(d);
  }
  return parity;
}

TEST(FecEncoder, ParityMatchesIndependentlyComputedVectors) {
  // Computed apart from ISA-L: GF(2^8) with 0x11d, M = V inv(Vtop), shards zero-padded to 47 bytes.
  const std::string want[3] = {
      "dc00a8c9af9ca2b2f137bb898346550437303938a5fc5e03a0f642680b5b7e414ae6e79a5ffa06b89327505c6c8298",
      "6b007d5ab16fad8edafcac1c10857208a4bb438b7f2b16b4ce167459e44f7f66bce6cbc51345949b5ac28b715ac3d4",
      "60006be8b1ecae95cad2059ce326dae32acf1a6bf695e3d777c4dd43cde5099b3e14f3d05af273522943b0b2d8192d",
  };
  std::vector<std::vector<std::uint8_t>> sent;
  auto parity = encodeVectorGroup(&sent);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(le32(sent[i]), static_cast<std::uint32_t>(i));
    EXPECT_EQ(le16(sent[i], 4), kTypeData);
    EXPECT_EQ(le16(sent[i], 6), sent[i].size() - 6);  // counts itself and the KCP bytes
  }
  ASSERT_EQ(parity.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(le32(parity[r]), static_cast<std::uint32_t>(10 + r));
    EXPECT_EQ(le16(parity[r], 4), kTypeParity);
    EXPECT_EQ(std::vector<std::uint8_t>(parity[r].begin() + 6, parity[r].end()), fromHex(want[r]));
  }
}

TEST(FecEncoder, GroupsFollowOneAnotherAndWrapAligned) {
  FecEncoder enc;
  std::vector<std::vector<std::uint8_t>> parity;
  std::vector<std::uint8_t> d(8 + 24);
  for (int i = 0; i < 10; ++i) enc.encode(d, parity);
  EXPECT_EQ(enc.nextSeqid(), 13u);
  enc.encode(d, parity);
  EXPECT_EQ(le32(d), 13u);

  // The last group before the wrap ends at 4294967286; the next starts at 0.
  FecEncoder wrap;
  wrap.setNextSeqid(4294967286u - 12);
  parity.clear();
  for (int i = 0; i < 10; ++i) wrap.encode(d, parity);
  ASSERT_EQ(parity.size(), 3u);
  EXPECT_EQ(le32(parity[2]), 4294967286u);
  EXPECT_EQ(wrap.nextSeqid(), 0u);
}

TEST(FecDecoder, AnyThreeLostOfThirteenAreRecovered) {
  std::vector<std::vector<std::uint8_t>> sent;
  auto parity = encodeVectorGroup(&sent);
  std::vector<std::vector<std::uint8_t>> all = sent;
  all.insert(all.end(), parity.begin(), parity.end());
  int combos = 0;
  for (int a = 0; a < 13; ++a)
    for (int b = a + 1; b < 13; ++b)
      for (int c = b + 1; c < 13; ++c) {
        SCOPED_TRACE(::testing::Message() << a << " " << b << " " << c);
        ++combos;
        FecDecoder dec;
        std::vector<std::vector<std::uint8_t>> got;
        // Arrival order reversed for every other case: the decoder must not depend on it.
        for (int k = 0; k < 13; ++k) {
          int i = combos % 2 ? k : 12 - k;
          if (i == a || i == b || i == c) continue;
          auto r = dec.decode(all[i], 1000);
          got.insert(got.end(), r.begin(), r.end());
        }
        std::vector<std::vector<std::uint8_t>> want;
        for (int i : {a, b, c})
          if (i < 10) {
            auto shard = std::vector<std::uint8_t>(sent[i].begin() + 6, sent[i].end());
            shard.resize(47, 0);  // recovered shards come padded; the size field tells the length
            want.push_back(shard);
          }
        // Data lost from low to high slot come back in that order.
        EXPECT_EQ(got, want);
        // Late arrivals of the lost ones change nothing.
        for (int i : {a, b, c}) EXPECT_TRUE(dec.decode(all[i], 1000).empty());
      }
  EXPECT_EQ(combos, 286);
}

TEST(FecDecoder, FourLostOrMisplacedShardsRecoverNothing) {
  std::vector<std::vector<std::uint8_t>> sent;
  auto parity = encodeVectorGroup(&sent);
  FecDecoder dec;
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(dec.decode(sent[i], 0).empty());
  for (auto& p : parity) EXPECT_TRUE(dec.decode(p, 0).empty());  // 9 of 13
  EXPECT_TRUE(dec.decode(parity[0], 0).empty());                 // a duplicate is not a tenth

  // A parity type in a data slot belongs to no group.
  auto odd = sent[0];
  odd[4] = 0xf2;
  FecDecoder dec2;
  for (int i = 1; i < 10; ++i) dec2.decode(sent[i], 0);
  EXPECT_TRUE(dec2.decode(odd, 0).empty());
  EXPECT_EQ(dec2.decode(parity[0], 0).size(), 1u);  // the real tenth still works
}

}  // namespace
}  // namespace tovan::transport::kcp
