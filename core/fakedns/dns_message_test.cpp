/*
 * Checks the DNS codec from both sides: raw datagrams, put together from small byte fragments, go
 * into DecodeMessage, and hand-filled messages go into EncodeMessage. Valid input is often encoded
 * again and compared, so the two directions are tested against each other as well as against fixed
 * values. The rest of the cases sit on either side of a limit, such as 16 and 17 pointer hops or
 * names of 255 and 256 bytes. Pointer offsets in the fragments count from the start of the whole
 * message, so they depend on the header being twelve bytes.
 */
#include "fakedns/dns_message.hpp"

#include <gtest/gtest.h>

namespace tovan::fakedns {
namespace {

Bytes wire(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A header with the given counts; flags 0x0100 (RD).
Bytes header(int qd, int an = 0, int ns = 0, int ar = 0) {
  // Each count goes out high byte first, as DNS wants it: 65 becomes 0x00 0x41. The twelve bytes
  // end right where the first question's name starts, hence the offset 12 in the pointer tests.
  return wire({0x12, 0x34, 0x01, 0x00, qd >> 8, qd & 0xff, an >> 8, an & 0xff, ns >> 8, ns & 0xff, ar >> 8, ar & 0xff});
}
const Bytes kExampleCom = wire({7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
const Bytes kTypeAIn = wire({0, 1, 0, 1});

TEST(DNSMessage, DecodesWhatResolversSend) {
  // dig's query: one question and an OPT record with a cookie.
  Bytes opt = wire({0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  auto m = DecodeMessage(header(1, 0, 0, 1) + kExampleCom + kTypeAIn + opt);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Hdr.ID, 0x1234);
  EXPECT_TRUE(m->Hdr.RD);
  EXPECT_FALSE(m->Hdr.QR);
  ASSERT_EQ(m->Questions.size(), 1u);
  EXPECT_EQ(m->Questions[0], (Question{"example.com.", kTypeA, kClassIN}));
  ASSERT_EQ(m->Additional.size(), 1u);
  EXPECT_EQ(m->Additional[0].Name, ".");
  EXPECT_EQ(m->Additional[0].Type, 41);
  // The twelve bytes are a two-byte option code, a two-byte option length and the eight cookie
  // bytes.
  EXPECT_EQ(m->Additional[0].Data.size(), 12u);
  auto back = EncodeMessage(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(*DecodeMessage(*back), *m);
}

TEST(DNSMessage, NamesFollowPointersBackwardsOnlyAndWithinLimits) {
  // The answer's owner is a pointer to the question's name at offset 12.
  Bytes answer = wire({0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 127, 100, 0, 1});
  auto m = DecodeMessage(header(1, 1) + kExampleCom + kTypeAIn + answer);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Answers[0].Name, "example.com.");
  // The TTL bytes 0, 0, 0x0e, 0x10 read as 0x0e10, which is 3600.
  EXPECT_EQ(m->Answers[0].TTL, 3600u);

  // A label then a pointer into the middle of an earlier name.
  Bytes www = wire({3, 'w', 'w', 'w', 0xC0, 20});
  // Offset 20 is the length byte of "com": 12 for the header, then one length byte and the seven
  // letters of "example". The second name is therefore "www" followed by "com" and the root.
  auto joined = DecodeMessage(header(2) + kExampleCom + kTypeAIn + www + kTypeAIn);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->Questions[1].Name, "www.com.");

  struct Case {
    const char* name;
    Bytes msg;
  };
  std::string longLabel(63, 'a');
  Bytes tooLong;  // five labels of 63: 321 bytes
  for (int i = 0; i < 5; ++i) {
    tooLong.push_back(63);
    tooLong.insert(tooLong.end(), longLabel.begin(), longLabel.end());
  }
  tooLong.push_back(0);
  // Questions whose names are chains of pointers: question k points at question k-1's name, so
  // decoding it takes k hops down to the root name of question 0.
  auto chained = [](int questions) {
    Bytes m = header(questions) + wire({0}) + kTypeAIn;
    for (int k = 1; k < questions; ++k) {
      // Question 0 takes five bytes from offset 12, a root name plus type and class, so question 1
      // starts at 17. Later ones take six each: question 3 points at 17 + 6 * 1 = 23, where
      // question 2 begins.
      int prev = k == 1 ? 12 : 17 + 6 * (k - 2);
      m = m + wire({0xC0 | (prev >> 8), prev & 0xff}) + kTypeAIn;
    }
    return m;
  };
  const Case bad[] = {
      {"pointer to itself", header(1) + wire({0xC0, 12}) + kTypeAIn},
      {"pointer forwards", header(1) + wire({0xC0, 14, 0}) + kTypeAIn},
      {"pointer past the end", header(1) + wire({0xC0})},
      {"label type 0x40", header(1) + wire({0x41, 'a', 0}) + kTypeAIn},
      {"label type 0x80", header(1) + wire({0x81, 'a', 0}) + kTypeAIn},
      {"name above 255 bytes", header(1) + tooLong + kTypeAIn},
      {"label cut short", header(1) + wire({5, 'a', 'b'})},
      {"17 hops", chained(18)},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeMessage(c.msg)) << c.name;

  // Seventeen questions put the last one 16 hops from the root name, exactly kMaxPointerHops; with
  // one question more, the table above expects a refusal.
  auto sixteen = DecodeMessage(chained(17));
  ASSERT_TRUE(sixteen) << sixteen.error().text();
  EXPECT_EQ(sixteen->Questions.back().Name, ".");
}

TEST(DNSMessage, SectionsAndSizesAreBounded) {
  EXPECT_FALSE(DecodeMessage(wire({0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0})));  // 11 bytes
  EXPECT_FALSE(DecodeMessage(header(65)));                                     // above the section limit
  EXPECT_FALSE(DecodeMessage(header(0, 0, 0, 65)));
  EXPECT_FALSE(DecodeMessage(header(2) + kExampleCom + kTypeAIn));              // a question missing
  EXPECT_FALSE(DecodeMessage(header(1) + kExampleCom + wire({0, 1})));          // class cut
  EXPECT_FALSE(DecodeMessage(header(1) + kExampleCom + kTypeAIn + wire({0})));   // a trailing byte
  // The record announces five bytes of rdata and only two follow.
  Bytes rr = wire({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2});                     // rdata shorter than said
  EXPECT_FALSE(DecodeMessage(header(0, 1) + rr));
  // A bare header with all counts zero is a complete message, not an error.
  auto empty = DecodeMessage(header(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Questions.empty());

  DNSMessage big;
  // The name itself can be written, so the count of 65, one above kMaxRecordsPerSection, is what
  // must make encoding fail.
  big.Questions.assign(65, Question{"a.", kTypeA, kClassIN});
  EXPECT_FALSE(EncodeMessage(big));
}

TEST(DNSMessage, NamesEscapeOddBytesAndComeBackIntact) {
  Bytes odd = wire({3, 'a', '.', 'b', 2, ' ', '\\', 1, 0xff, 0});
  auto m = DecodeMessage(header(1) + odd + kTypeAIn);
  ASSERT_TRUE(m) << m.error().text();
  // The dot inside the first label is escaped to keep it apart from a separator. A space is byte
  // 32 and lies below '!', so it becomes \032; 0xff becomes \255.
  EXPECT_EQ(m->Questions[0].Name, "a\\.b.\\032\\\\.\\255.");
  auto back = EncodeMessage(*m);
  ASSERT_TRUE(back);
  // Byte equality can be asked for here because the input held no pointers; a compressed message
  // would come back longer, as names are written out in full.
  EXPECT_EQ(*back, header(1) + odd + kTypeAIn);

  struct Case {
    std::string name;
    bool ok;
  };
  // The final dot may be missing, but an empty string is not taken for the root, which has to be
  // ".". An empty label, a lone backslash at the end and an escape above 255 are refused too.
  const Case names[] = {
      {".", true}, {"example.com.", true}, {"example.com", true}, {std::string(63, 'a') + ".", true},
      {std::string(64, 'a') + ".", false}, {"a..b.", false}, {"", false}, {"a\\", false}, {"\\256.", false},
  };
  for (const auto& c : names) {
    DNSMessage q;
    q.Questions.push_back({c.name, kTypeA, kClassIN});
    EXPECT_EQ(static_cast<bool>(EncodeMessage(q)), c.ok) << c.name;
  }
  // Length bytes count as well: 3 * 64 + 62 + 1 for the root is 255. One more letter in the last
  // label makes 256.
  std::string longest;  // 3 labels of 63 and one of 61: 255 bytes on the wire
  for (int i = 0; i < 3; ++i) longest += std::string(63, 'a') + ".";
  DNSMessage q;
  q.Questions.push_back({longest + std::string(61, 'b') + ".", kTypeA, kClassIN});
  EXPECT_TRUE(EncodeMessage(q));
  q.Questions[0].Name = longest + std::string(62, 'b') + ".";
  EXPECT_FALSE(EncodeMessage(q));
}

TEST(DNSMessage, ReplyCopiesWhatItShould) {
  DNSMessage q;
  // The values follow Header's field order: ID, QR, Opcode, AA, TC, RD, RA, Z, AD, CD, Rcode. TC,
  // Z, AD and a nonzero Rcode are set in the query to show that the reply drops them.
  q.Hdr = {0xbeef, false, 0, false, true, true, false, true, true, true, 5};
  q.Questions = {{"a.", kTypeA, kClassIN}, {"b.", kTypeMX, kClassIN}};
  auto r = NewReply(q);
  EXPECT_EQ(r.Hdr, (Header{0xbeef, true, 0, true, false, true, true, false, false, true, 0}));
  ASSERT_EQ(r.Questions.size(), 1u);
  EXPECT_EQ(r.Questions[0].Name, "a.");
  q.Hdr.Opcode = 2;  // not a standard query: RD and CD stay clear
  r = NewReply(q);
  EXPECT_FALSE(r.Hdr.RD);
  EXPECT_FALSE(r.Hdr.CD);
  EXPECT_EQ(r.Hdr.Opcode, 2);
  q.Questions.clear();
  EXPECT_TRUE(NewReply(q).Questions.empty());

  auto ptr = PTRRecord("1.0.100.127.in-addr.arpa.", 60, "example.com.");
  ASSERT_TRUE(ptr);
  // The target is stored in wire form, length bytes and root included, not as text.
  EXPECT_EQ(ptr->Data, kExampleCom);
  EXPECT_EQ(TypeName(28), "AAAA");
  EXPECT_EQ(TypeName(99), "TYPE99");
}

}  // namespace
}  // namespace tovan::fakedns
