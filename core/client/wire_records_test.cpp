/*
 * Checks the handshake codec at byte level. The encoders are compared with bytes spelled out
 * through ascii() and cat(), which pins headers, key order and integer widths. The decoder is
 * given replies from nlohmann's encoder or hand-made bytes, and is judged by the fields it returns
 * or by its failure.
 */
#include "client/wire_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/wire_test_util.hpp"

namespace tovan::client {
namespace {

// The 55 bytes are 1 for the map header, 8 + 12 for the address pair, 5 + 3 for the port, 8 + 2
// for the command and 14 + 2 for the protocol type.
TEST(TargetInfoTest, ConnectRecordIsTheFiftyFiveByteExample) {
  socks5::Request req;
  req.Command = socks5::kCmdConnect;
  req.Address = "203.0.113.7";
  req.Port = 443;
  auto got = encodeTargetInfo(targetInfoFor(req));
  ASSERT_TRUE(got);
  // A short string's header is 0xa0 plus its length, so 0xa7 precedes the 7 letters of "address".
  // Port 443 is 0x01bb.
  Bytes want = cat({{0x84}, {0xa7}, ascii("address"), {0xab}, ascii("203.0.113.7"), {0xa4}, ascii("port"),
                    {0xcd, 0x01, 0xbb}, {0xa7}, ascii("command"), {0xcc, 0x01}, {0xad}, ascii("protocol_type"),
                    {0xcc, 0x00}});
  EXPECT_EQ(want.size(), 55u);
  EXPECT_EQ(*got, want);
}

// Port 0 is the telling value: a general encoder would write it as the single byte 0x00, while the
// record needs 0xcd 0x00 0x00.
TEST(TargetInfoTest, SmallValuesKeepTheirFullWidthAndUdpSetsProtocolType) {
  socks5::Request req;
  req.Command = socks5::kCmdUdpAssociate;
  req.Address = "0.0.0.0";
  req.Port = 0;
  auto t = targetInfoFor(req);
  EXPECT_EQ(t.Command, 3);
  EXPECT_EQ(t.ProtocolType, 1);
  auto got = encodeTargetInfo(t);
  ASSERT_TRUE(got);
  Bytes want = cat({{0x84}, {0xa7}, ascii("address"), {0xa7}, ascii("0.0.0.0"), {0xa4}, ascii("port"),
                    {0xcd, 0x00, 0x00}, {0xa7}, ascii("command"), {0xcc, 0x03}, {0xad}, ascii("protocol_type"),
                    {0xcc, 0x01}});
  EXPECT_EQ(*got, want);

  // A general reader sees the same values.
  auto doc = nlohmann::json::from_msgpack(*got);
  EXPECT_EQ(doc["address"], "0.0.0.0");
  EXPECT_EQ(doc["port"], 0);
  EXPECT_EQ(doc["command"], 3);
  EXPECT_EQ(doc["protocol_type"], 1);
}

TEST(HandshakeRequestTest, OneEntryWithoutTheCipherTwoWithIt) {
  auto clear = encodeHandshakeRequest({"tok", ""});
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, cat({{0x81, 0xa5}, ascii("token"), {0xa3}, ascii("tok")}));

  // 24 characters, hence the header 0xa0 + 24 = 0xb8 in the expected bytes.
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  auto keyed = encodeHandshakeRequest({"tok", key});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed,
            cat({{0x82, 0xa5}, ascii("token"), {0xa3}, ascii("tok"), {0xaa}, ascii("random_key"), {0xb8}, ascii(key)}));

  // An empty token is still sent, as 0xa0, whereas an empty RandomKey drops its whole entry.
  auto empty = encodeHandshakeRequest({"", ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, cat({{0x81, 0xa5}, ascii("token"), {0xa0}}));
}

TEST(MsgpackWriterTest, StringsTakeTheirShortestForm) {
  struct Case {
    std::size_t len;
    Bytes head;
  };
  // The lengths sit on both sides of each change of form: 31 and 32, 255 and 256, 65535 and 65536.
  for (auto c : {Case{31, {0xbf}}, Case{32, {0xd9, 0x20}}, Case{255, {0xd9, 0xff}}, Case{256, {0xda, 0x01, 0x00}},
                 Case{65535, {0xda, 0xff, 0xff}}, Case{65536, {0xdb, 0x00, 0x01, 0x00, 0x00}}}) {
    SCOPED_TRACE(c.len);
    MsgpackWriter w;
    w.str(std::string(c.len, 't'));
    auto out = w.finish();
    ASSERT_TRUE(out);
    // Checked with ASSERT because the next line slices off the head and needs that many bytes to
    // exist.
    ASSERT_EQ(out->size(), c.head.size() + c.len);
    EXPECT_EQ(Bytes(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
  }
  // The values are written one after another into a single buffer. The two map headers have no
  // entries behind them, which works because the writer does not count pairs; 15 is the largest
  // count that fits in one byte.
  MsgpackWriter w;
  w.u8(0);
  w.u8(255);
  w.u16(1);
  w.u16(0xfffe);
  w.boolean(true);
  w.boolean(false);
  w.mapHeader(15);
  w.mapHeader(16);
  EXPECT_EQ(*w.finish(), Bytes({0xcc, 0x00, 0xcc, 0xff, 0xcd, 0x00, 0x01, 0xcd, 0xff, 0xfe, 0xc3, 0xc2, 0x8f, 0xde,
                                0x00, 0x10}));
}

TEST(HandshakeResponseTest, DecodesByKey) {
  struct Case {
    const char* name;
    nlohmann::json doc;
    bool success;
    std::string message;
  };
  std::vector<Case> table = {
      {"accepted", {{"success", true}, {"message", ""}}, true, ""},
      {"refused, keys reversed", {{"message", "bad token"}, {"success", false}}, false, "bad token"},
      {"missing keys", nlohmann::json::object(), false, ""},
      {"other keys ignored", {{"success", true}, {"extra", 7}}, true, ""},
      {"nil values", {{"success", nullptr}, {"message", nullptr}}, false, ""},
      {"nested value under another key", {{"extra", {{"success", false}, {"l", {{1, {2}}}}}}, {"success", true}},
       true, ""},
      {"later duplicate wins", nlohmann::json::object(), true, "second"},
  };
  // nlohmann's encoder cannot write a map with a key twice.
  table.back().doc = nullptr;
  for (auto& c : table) {
    SCOPED_TRACE(c.name);
    // A null doc marks the duplicate-key row. Its bytes announce three pairs: message "first",
    // success true, message "second".
    Bytes bytes = c.doc.is_null() ? Bytes{0x83, 0xa7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0xa5, 'f', 'i', 'r', 's', 't',
                                          0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3,
                                          0xa7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0xa6, 's', 'e', 'c', 'o', 'n', 'd'}
                                  : nlohmann::json::to_msgpack(c.doc);
    auto r = decodeHandshakeResponse(bytes);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Message, c.message);
  }
}

TEST(HandshakeResponseTest, RefusesWhatIsNotAReplyMap) {
  // The truncated map promises two pairs and a 7-byte key but holds one letter. The bool message
  // comes with a valid success, so the message check itself has to refuse it. The trailing 0xc0 is
  // a complete nil after a complete map.
  std::vector<std::pair<const char*, Bytes>> table = {
      {"empty payload", {}},
      {"truncated map", {0x82, 0xa7, 's'}},
      {"an array", {0x91, 0xc3}},
      {"success is a number", nlohmann::json::to_msgpack({{"success", 1}})},
      {"message is a bool", nlohmann::json::to_msgpack({{"success", false}, {"message", true}})},
      {"trailing bytes", cat({nlohmann::json::to_msgpack({{"success", true}}), {0xc0}})},
  };
  for (auto& [name, bytes] : table) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decodeHandshakeResponse(bytes));
  }
}

// The reader recurses once per level: a hostile reply must fail, not overflow the stack.
TEST(HandshakeResponseTest, DeepNestingFailsWithTheDecodersError) {
  // 0x91 opens an array of one element, so each byte goes one level deeper and the input ends
  // before a single array is closed.
  const Bytes arrays(200000, 0x91);
  // Each three-byte group is a one-entry map with key "k" whose value is the next group.
  const Bytes maps = [] {
    Bytes b;
    for (int i = 0; i < 100000; ++i) b.insert(b.end(), {0x81, 0xa1, 'k'});
    return b;
  }();
  std::vector<std::pair<const char*, Bytes>> table = {
      {"nested arrays", arrays},
      {"nested arrays under a key", cat({{0x82, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3, 0xa1, 'x'}, arrays})},
      {"nested maps", maps},
  };
  for (auto& [name, bytes] : table) {
    SCOPED_TRACE(name);
    auto r = decodeHandshakeResponse(bytes);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("msgpack: "));
  }
  // Nesting a node could mean is still read.
  Bytes modest = cat({{0x82, 0xa7, 's', 'u', 'c', 'c', 'e', 's', 's', 0xc3, 0xa1, 'x'}, Bytes(40, 0x91), {0xc0}});
  // The map and 40 arrays make 41 levels, under the reader's limit of 64. The final nil fills the
  // innermost array, so the input is complete.
  auto ok = decodeHandshakeResponse(modest);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->Success);
}

}  // namespace
}  // namespace tovan::client
