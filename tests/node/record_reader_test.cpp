/*
 * Feeds hand-built byte strings to both record parsers, checks which they accept and which they
 * refuse, and reads the encoded reply back with a separate MessagePack decoder. The inputs are put
 * together from tag bytes and ASCII text, so forms that a correct writer would not produce can be
 * tried as well. The refusal tables pair each payload with a name that is printed when a row is
 * wrongly accepted.
 */
#include "node/record_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/wire_test_util.hpp"

namespace tovan::testnode {
namespace {

using client::ascii;
using client::cat;

// The tag before each text carries its length, 0xa7 for the 7 letters of the key and 0xa9 for the
// 9 of the value, so changing a text means changing its tag.
const Bytes kAddress = cat({{0xa7}, ascii("address"), {0xa9}, ascii("127.0.0.1")});
// 0x1f90 is 8080, the port expected below.
const Bytes kPort = cat({{0xa4}, ascii("port"), {0xcd, 0x1f, 0x90}});
const Bytes kCommand = cat({{0xa7}, ascii("command"), {0xcc, 0x01}});
const Bytes kProtocol = cat({{0xad}, ascii("protocol_type"), {0xcc, 0x00}});

TEST(RecordReaderTest, TargetEntriesAreFoundByKeyInAnyOrder) {
  for (auto& payload : {cat({{0x84}, kAddress, kPort, kCommand, kProtocol}),
                        cat({{0x84}, kProtocol, kCommand, kPort, kAddress}),
                        cat({{0x84}, kPort, kProtocol, kAddress, kCommand})}) {
    auto t = readTargetInfo(payload);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Address, "127.0.0.1");
    EXPECT_EQ(t->Port, 8080);
    EXPECT_EQ(t->Command, 1);
    EXPECT_EQ(t->ProtocolType, 0);
  }
}

// The doubled command takes the place of protocol_type, which keeps the count at four and leaves
// the duplicate check to refuse it. The truncated row stops right after 0xcc, where the value's
// byte should follow.
TEST(RecordReaderTest, TargetDeviationsAreRefused) {
  // What a general-purpose encoder would write, among other slips.
  std::vector<std::pair<const char*, Bytes>> table = {
      {"port as a fixint", cat({{0x84}, kAddress, {0xa4}, ascii("port"), {0x50}, kCommand, kProtocol})},
      {"port as uint8", cat({{0x84}, kAddress, {0xa4}, ascii("port"), {0xcc, 0x50}, kCommand, kProtocol})},
      {"command as a fixint", cat({{0x84}, kAddress, kPort, {0xa7}, ascii("command"), {0x01}, kProtocol})},
      {"command as uint16", cat({{0x84}, kAddress, kPort, {0xa7}, ascii("command"), {0xcd, 0, 1}, kProtocol})},
      {"three entries", cat({{0x83}, kAddress, kPort, kCommand})},
      {"map16 header", cat({{0xde, 0x00, 0x04}, kAddress, kPort, kCommand, kProtocol})},
      {"a key twice", cat({{0x84}, kAddress, kPort, kCommand, kCommand})},
      {"unknown key", cat({{0x84}, kAddress, kPort, kCommand, {0xa4}, ascii("prot"), {0xcc, 0x00}})},
      {"address in str8 although short", cat({{0x84}, {0xa7}, ascii("address"), {0xd9, 0x09}, ascii("127.0.0.1"),
                                              kPort, kCommand, kProtocol})},
      {"protocol_type 1 with CONNECT",
       cat({{0x84}, kAddress, kPort, kCommand, {0xad}, ascii("protocol_type"), {0xcc, 0x01}})},
      {"trailing byte", cat({{0x84}, kAddress, kPort, kCommand, kProtocol, {0xc0}})},
      {"truncated", cat({{0x84}, kAddress, kPort, {0xa7}, ascii("command"), {0xcc}})},
  };
  // Only the refusal is checked, not the error's text, so a row would still pass if another check
  // caught it first.
  for (auto& [name, payload] : table) EXPECT_FALSE(readTargetInfo(payload)) << name;
}

TEST(RecordReaderTest, HandshakeRequestForms) {
  // It has 24 characters, which is why the tag before it is 0xb8: 0xa0 | 24.
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  auto keyed = readHandshakeRequest(
      cat({{0x82, 0xa5}, ascii("token"), {0xa2}, ascii("tk"), {0xaa}, ascii("random_key"), {0xb8}, ascii(key)}));
  ASSERT_TRUE(keyed) << keyed.error().text();
  EXPECT_EQ(keyed->token, "tk");
  ASSERT_TRUE(keyed->key);
  EXPECT_EQ(keyed->key->size(), 16u);
  EXPECT_EQ((*keyed->key)[15], 0x0f);

  // 0xa0 is an empty string: the parser takes an empty token and leaves judging it to its caller.
  auto clear = readHandshakeRequest(cat({{0x81, 0xa5}, ascii("token"), {0xa0}}));
  ASSERT_TRUE(clear);
  EXPECT_FALSE(clear->key);

  // The 23-character row lowers its tag to 0xb7, so the string itself parses and the length check
  // must refuse it. The row with the exclamation mark keeps 24 characters, so it gets as far as
  // the base64 decoder.
  std::vector<std::pair<const char*, Bytes>> bad = {
      {"0x82 without a key", cat({{0x82, 0xa5}, ascii("token"), {0xa2}, ascii("tk")})},
      {"keys reversed", cat({{0x82, 0xaa}, ascii("random_key"), {0xb8}, ascii(key), {0xa5}, ascii("token"), {0xa0}})},
      {"key of 23 characters", cat({{0x82, 0xa5}, ascii("token"), {0xa0}, {0xaa}, ascii("random_key"), {0xb7},
                                    ascii(key.substr(1))})},
      {"key not base64", cat({{0x82, 0xa5}, ascii("token"), {0xa0}, {0xaa}, ascii("random_key"), {0xb8},
                              ascii("!AECAwQFBgcICQoLDA0ODw==")})},
      {"empty key sent", cat({{0x82, 0xa5}, ascii("token"), {0xa0}, {0xaa}, ascii("random_key"), {0xa0}})},
      {"token as bin", cat({{0x81, 0xa5}, ascii("token"), {0xc4, 0x01, 'x'}})},
      {"empty payload", {}},
  };
  for (auto& [name, payload] : bad) EXPECT_FALSE(readHandshakeRequest(payload)) << name;
}

// Compares decoded objects, in which the order of keys does not count, so this pins the reply's
// content and not its exact bytes.
TEST(RecordReaderTest, ReplyIsAPlainReplyMap) {
  auto doc = nlohmann::json::from_msgpack(encodeHandshakeResponse(false, "no"));
  EXPECT_EQ(doc, nlohmann::json({{"success", false}, {"message", "no"}}));
}

}  // namespace
}  // namespace tovan::testnode
