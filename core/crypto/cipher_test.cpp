#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

namespace tovan::crypto {
namespace {

Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Worked by hand from out[i] = in[i] ^ key[(pos + i) % k] ^ (i % 256).
struct Vector {
  const char* name;
  Bytes key;
  std::vector<Bytes> calls;  // successive Encrypt calls on one cipher
  std::vector<Bytes> want;
};

TEST(CipherTest, HandWorkedVectors) {
  Bytes zeros10(10, 0);
  std::vector<Vector> table = {
      // A 1-byte key is zero-padded to 16: only byte 0 of the key is non-zero.
      {"short key padded", ascii("k"), {ascii("abc"), ascii("ab")}, {bytes({0x0a, 0x63, 0x61}), bytes({0x61, 0x63})}},
      // The key position runs on across calls and wraps at 16; the index term restarts per call.
      {"position wraps at 16",
       bytes({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f}),
       {zeros10, zeros10},
       {bytes({0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}),
        bytes({0x1a, 0x1a, 0x1e, 0x1e, 0x1a, 0x1a, 0x16, 0x16, 0x1a, 0x1a})}},
      // A key longer than 16 is used whole: the position wraps at its own length.
      {"20-byte key", ascii("0123456789abcdefghij"), {Bytes(22, 0)},
       {bytes({0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x6b, 0x69, 0x6f, 0x69, 0x6b, 0x69,
               0x77, 0x79, 0x7b, 0x79, 0x24, 0x24})}},
  };
  for (auto& v : table) {
    SCOPED_TRACE(v.name);
    auto c = NewCipher(v.key);
    ASSERT_TRUE(c);
    for (std::size_t i = 0; i < v.calls.size(); ++i) EXPECT_EQ(c->Encrypt(v.calls[i]), v.want[i]) << "call " << i;
  }
}

TEST(CipherTest, IndexTermWrapsAt256) {
  auto c = NewCipher(Bytes(16, 0xff));
  ASSERT_TRUE(c);
  auto out = c->Encrypt(Bytes(258, 0));
  ASSERT_EQ(out.size(), 258u);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[1], 0xfe);
  EXPECT_EQ(out[255], 0x00);
  EXPECT_EQ(out[256], 0xff);  // (256 % 256) == 0
  EXPECT_EQ(out[257], 0xfe);
}

TEST(CipherTest, DecryptInvertsAndCloneRestartsAtZero) {
  Bytes key = ascii("0123456789abcdef");
  auto c = NewCipher(key);
  ASSERT_TRUE(c);
  Bytes msg = ascii("the handshake reply");
  auto first = c->Encrypt(msg);
  EXPECT_EQ(c->position(), static_cast<std::int64_t>(msg.size()));
  auto again = c->Encrypt(msg);
  EXPECT_NE(first, again);  // the position moved on

  auto fresh = c->Clone();
  EXPECT_EQ(fresh.position(), 0);
  EXPECT_EQ(fresh.key(), key);
  EXPECT_EQ(fresh.Encrypt(msg), first);
  EXPECT_EQ(c->Clone().Decrypt(first), msg);

  // The first byte of a transformed map is its header XOR the first key byte.
  EXPECT_EQ(c->Clone().Encrypt(bytes({0x82}))[0], 0x82 ^ '0');
}

TEST(CipherTest, EmptyDataAndEmptyKey) {
  auto c = NewCipher(ascii("key"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Encrypt({}).empty());
  EXPECT_EQ(c->position(), 0);
  EXPECT_EQ(c->key().size(), 16u);
  EXPECT_FALSE(NewCipher({}));
}

TEST(SessionKeyTest, SixteenFreshBytesIn24Base64Characters) {
  auto a = NewSessionKey();
  auto b = NewSessionKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  auto text = Base64Encode(*a);
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(text.substr(22), "==");
  auto back = Base64Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *a);
}

TEST(Base64Test, KnownTextsAndStrictDecoding) {
  EXPECT_EQ(Base64Encode(ascii("hello")), "aGVsbG8=");
  EXPECT_EQ(Base64Encode(ascii("hell")), "aGVsbA==");
  EXPECT_EQ(Base64Encode(ascii("hel")), "aGVs");
  EXPECT_EQ(Base64Encode({}), "");
  Bytes seq;
  for (int i = 0; i < 16; ++i) seq.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(Base64Encode(seq), "AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(Base64Encode(bytes({0xfb, 0xff})), "+/8=");

  auto d = Base64Decode("aGVsbA==");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, ascii("hell"));
  for (const char* bad : {"aGVsbA=", " aGVsbA==", "aGVsbA==\n", "aG=sbA==", "aGVs-A==", "aGVsb==="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace tovan::crypto
