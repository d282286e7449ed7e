/*
 * Feeds literal reply bodies to parse_jsonrpc_response and compares the outcome with table rows:
 * what is read, the text and place of each failure, and how deep nesting may go. Messages in the
 * failure table are compared whole, so a change of wording or of column counting in the reader
 * breaks these tests. A new case is usually one more row.
 */
#include "jsonrpc_client/jsonrpc_response.hpp"

#include <gtest/gtest.h>

namespace tirnel::jsonrpc_client {
namespace {

// Folds both outcomes into one string, so a body that should fail but is read shows up as "(read)"
// in the comparison.
std::string failure(std::string_view body) {
  auto r = parse_jsonrpc_response(body);
  return r ? std::string("(read)") : r.error().message();
}

TEST(JsonRpcResponseReader, ReadsEnvelopes) {
  auto ok = parse_jsonrpc_response(R"({"jsonrpc":"2.0","id":"other","result":{"b":1,"a":[true,null]}})");
  // ASSERT ends the test here because the lines below dereference ok. The streamed text is built
  // only on failure, so error() is not called on a success.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->jsonrpc, "2.0");
  EXPECT_EQ(ok->id, "other");  // never compared with the request's
  // Json objects keep their members sorted by key, so equality ignores the order in the text.
  EXPECT_EQ(ok->result, Json::parse(R"({"a":[true,null],"b":1})"));
  EXPECT_FALSE(ok->error);

  // Both result and error may be set at once, as with 5 beside code -32000: the reader keeps the
  // two and leaves the choice to its caller. Array bodies give members by position, so [401,"m"]
  // is code 401 with message "m". 1e400 passes under the unknown member x, though the same number
  // as a result is refused in the failure table.
  struct Case {
    const char* body;
    std::optional<Json> result;
    std::optional<JsonRpcError> error;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"1","result":null})", std::nullopt, std::nullopt},
      {R"({"id":"1","jsonrpc":"2.0"})", std::nullopt, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"1","result":5,"error":null})", Json(5), std::nullopt},
      {R"({"jsonrpc":"2.0","id":"1","result":5,"error":{"code":-32000,"message":"user_inactive","data":{"x":1}}})", Json(5),
       JsonRpcError{-32000, "user_inactive"}},
      {R"({"jsonrpc":"2.0","id":"1","error":[401,"m"],"extra":[1,{"k":"v"}]})", std::nullopt, JsonRpcError{401, "m"}},
      {" \r\n\t[\"2.0\", \"1\", {\"k\":\"\\u00e9\\ud83d\\ude00\"}, null] \n\t\r ", Json{{"k", "é😀"}}, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"1","result":{"k":1,"k":2}})", Json{{"k", 2}}, std::nullopt},  // inside a value: later wins
      // Skipped members need only be well-formed: their strings and numbers are never kept.
      {R"({"jsonrpc":"2.0","id":"1","result":1,"error":{"code":1,"message":"m","data":"\ud83d"}})", Json(1),
       JsonRpcError{1, "m"}},
      {R"({"jsonrpc":"2.0","id":"1","x":{"\udc00":["\ud800\u0041"]},"result":1})", Json(1), std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"x\":\"\xff\xc0\x80\",\"result\":1}", Json(1), std::nullopt},
      {R"({"jsonrpc":"2.0","id":"1","x":1e400,"result":1})", Json(1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_jsonrpc_response(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->result, c.result) << c.body;
    EXPECT_EQ(r->error, c.error) << c.body;
  }
  auto big = parse_jsonrpc_response(
      R"({"jsonrpc":"2.0","id":"1","result":[18446744073709551615,-9223372036854775808,1e-400,2.5,-0.000012e-320,123456789012345678901234567890]})");
  ASSERT_TRUE(big) << big.error().message();
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; held as a double it would
  // round up to 2^64.
  EXPECT_TRUE((*big->result)[0].is_number_unsigned());
  EXPECT_EQ((*big->result)[1].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*big->result)[2].get<double>(), 0.0);
  EXPECT_EQ((*big->result)[3].get<double>(), 2.5);
  // The value is -1.2e-325, less than half the smallest double (about 4.9e-324) in size, so it
  // rounds to zero. The sign does no harm, as -0.0 == 0.0.
  EXPECT_EQ((*big->result)[4].get<double>(), 0.0);
  EXPECT_EQ((*big->result)[5].get<double>(), 1.2345678901234568e29);  // beyond 64 bits: a double
  // Too large is an error where too small is not: this is -1.25e309, past the double's limit of
  // about 1.8e308. 35 characters precede the number and it has 9, so column 44 is its last digit.
  EXPECT_EQ(failure(R"({"jsonrpc":"2.0","id":"1","result":-12.5e308})"), "number out of range at line 1 column 44");
}

TEST(JsonRpcResponseReader, FailuresCarryTheirPlace) {
  // The column counts the bytes read on the current line, so an empty body stops at column 0. A
  // wrong scalar is placed at its end but a map before its brace: for "id", null gives 26 and
  // {"a":1} gives 22, the colon. A duplicate is reported at the closing quote of the second key,
  // before its value is read, so a null result followed by another one still counts as a
  // duplicate.
  struct Case {
    const char* body;
    // The two out-of-range codes would look valid if cut to 32 bits: 4294967297 is 2^32 + 1 and
    // would become 1.
    const char* error;
  } cases[] = {
      {"<html><body>Bad gateway</body></html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"jsonrpc":"2.0","id":"1","result":1} x)", "trailing characters at line 1 column 39"},
      {R"({"jsonrpc":"2.0","id":"1","result":1}{})", "trailing characters at line 1 column 38"},
      {R"({"jsonrpc":"2.0","result":1})", "missing field `id` at line 1 column 28"},
      {"{\n  \"id\": \"1\"\n}", "missing field `jsonrpc` at line 3 column 1"},
      {R"({})", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":"1","jsonrpc":"2.0"})", "duplicate field `jsonrpc` at line 1 column 35"},
      {R"({"jsonrpc":"2.0","id":"1","result":null,"result":1})", "duplicate field `result` at line 1 column 48"},
      {R"({"jsonrpc":"2.0","id":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"jsonrpc":"2.0","id":null})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"jsonrpc":"2.0","id":{"a":1}})", "invalid type: map, expected a string at line 1 column 22"},
      {R"({"jsonrpc":2.0,"id":"1"})", "invalid type: floating point `2.0`, expected a string at line 1 column 14"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"message":"m"}})", "missing field `code` at line 1 column 49"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":1}})", "missing field `message` at line 1 column 44"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":401.0,"message":"m"}})",
       "invalid type: floating point `401.0`, expected i32 at line 1 column 47"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":4294967297,"message":"m"}})",
       "invalid value: integer `4294967297`, expected i32 at line 1 column 52"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":-2147483649,"message":"m"}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 53"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":"401","message":"m"}})",
       "invalid type: string \"401\", expected i32 at line 1 column 47"},
      {R"({"jsonrpc":"2.0","id":"1","error":"boom"})", "invalid type: string \"boom\", expected struct JsonRpcError at line 1 column 40"},
      {R"(5)", "invalid type: integer `5`, expected struct JsonRpcResponse at line 1 column 1"},
      {R"("ok")", "invalid type: string \"ok\", expected struct JsonRpcResponse at line 1 column 4"},
      {R"(["2.0","1",null])", "invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 16"},
      {R"(["2.0","1",null,null,0])", "invalid length 5, expected fewer elements in array at line 1 column 23"},
      {R"({"jsonrpc":"2.0","id":"1","error":[1]})", "invalid length 1, expected struct JsonRpcError with 2 elements at line 1 column 37"},
      // Malformed JSON, in a known member or an unknown one.
      {R"({"jsonrpc":"2.0","id":"1","x":[1,]})", "trailing comma at line 1 column 34"},
      {R"({"jsonrpc":"2.0","id":"1",})", "trailing comma at line 1 column 27"},
      {R"({"jsonrpc":"2.0" "id":"1"})", "expected `,` or `}` at line 1 column 18"},
      {R"({"jsonrpc" "2.0"})", "expected `:` at line 1 column 12"},
      {R"({jsonrpc:"2.0"})", "key must be a string at line 1 column 2"},
      {R"({"jsonrpc":"2.0","id":"1","x":tru})", "expected ident at line 1 column 34"},
      {R"({"jsonrpc":"2.0","id":"1","x":01})", "invalid number at line 1 column 32"},
      {R"({"jsonrpc":"2.0","id":"1","result":1e400})", "number out of range at line 1 column 40"},
      {R"({"jsonrpc":"2.0","id":"1","x":"\q"})", "invalid escape at line 1 column 33"},
      {R"({"jsonrpc":"2.0","id":"1","result":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 42"},
      {R"({"jsonrpc":"2.0","id":"1","error":{"code":1,"message":"\ud83d"}})", "unexpected end of hex escape at line 1 column 61"},
      {R"({"jsonrpc":"2.0","id":"1","x":"\u12g4"})", "invalid escape at line 1 column 36"},
      {R"(["2.0","1",1,null,"\udc00"])", "invalid length 5, expected fewer elements in array at line 1 column 27"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":"1)", "EOF while parsing a string at line 1 column 24"},
      {R"({"jsonrpc":"2.0","id":"1")", "EOF while parsing an object at line 1 column 25"},
      {R"({"jsonrpc":"2.0","id":"1","result":[1,2)", "EOF while parsing a list at line 1 column 39"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.body), c.error) << c.body;
}

TEST(JsonRpcResponseReader, RefusesDeepNesting) {
  // The brackets are never closed, so a reader without a depth limit would report the end of the
  // text instead, or run out of stack on the way.
  std::string deep = R"({"jsonrpc":"2.0","id":"1","result":)" + std::string(100000, '[');
  // The first 25 characters end with the space before the place, so the depth at which the reader
  // gives up is not fixed by this test.
  EXPECT_EQ(failure(deep).substr(0, 25), "recursion limit exceeded ");
  // 100 arrays inside the envelope's object make 101 levels, which must still be read.
  std::string fine = R"({"jsonrpc":"2.0","id":"1","result":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parse_jsonrpc_response(fine)) << failure(fine);
}

}  // namespace
}  // namespace tirnel::jsonrpc_client
