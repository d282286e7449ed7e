/*
 * Holds the record readers to an exact contract: which JSON values give which record, and which
 * single line of text comes back otherwise. Small well-formed fixtures are copied and altered in
 * one or two places by the helpers, then passed to a reader. One table covers the failing inputs,
 * comparing whole error texts, so a change of wording or of checking order shows up there. The
 * remaining tests cover accepted input in object and array form, with fields that may be missing,
 * nested records and lists, and the one writer, whose output must read back as the same user.
 */
#include "api/api_records.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tirnel::api {
namespace {

// Takes the fixture by value, so the shared constant stays as it was and calls can be nested to
// alter several members. An existing key is replaced and a new one is added. The base must be an
// object, since nlohmann throws when a text key is used on an array.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}
// Erasing a key the object doesn't have does nothing, so a misspelt key here leaves the fixture
// whole and the reader succeeds instead of reporting a missing field.
Json without(Json base, std::initializer_list<const char*> keys) {
  for (const char* k : keys) base.erase(k);
  return base;
}

// The reading error of a reader, or "" when it succeeds.
template <class R>
std::string failure(Result<R> (*reader)(const Json&), const Json& v) {
  // R is deduced from the function pointer, so one helper serves readers of different record types
  // without naming the type at the call.
  auto r = reader(v);
  return r ? std::string() : r.error().message();
}

// The fixtures are parsed once, while the program's globals are being set up. Malformed text here
// would make Json::parse throw before a test starts, so keep them valid when editing.
const Json kLogin = Json::parse(R"({"email":"a@b.c","password":"pw","captcha_id":"cid","captcha_code":"1234"})");
// The optional invite code is present here; tests that need it absent or null derive a copy.
const Json kUser = Json::parse(R"({"id":"u1","email":"a@b.c","balance":1.5,"is_active":true,"my_invite_code":"INV"})");
// The balance is written as the integer 5 on purpose: it must come out as the double 5.0, which
// DefaultsAndLists checks. expire_at is filled in, so tests of its absence have to remove it or
// set it to null.
const Json kBasic = Json::parse(R"({"id":"u1","email":"a@b.c","is_active":true,"my_invite_code":"INV",
  "balance":5,"commission":0.25,"token":"tun","total_traffic":1000,"used_traffic":10,"speed_limit":100,
  "score":4.5,"expire_at":"2030-01-01T00:00:00Z"})");
// Here port is a JSON number, while VpnConnectParams takes its port as text. The group name has
// non-ASCII characters, which must pass through the reader unchanged.
const Json kNode = Json::parse(R"({"group_id":"g1","group_name":"香港 01","domain":"n1.example","port":443,
  "agent_protocol":"WS","area":"HK","score":4.2,"tags":["fast","new"]})");
const Json kVersion = Json::parse(R"({"platform":"windows","latest_version":"0.0.2","min_version":"0.0.1",
  "update_message":"m","download_url":"https://x/d","release_notes":"n","needs_update":true,"force_update":false,
  "current_version":"0.0.1","enable_purchase":true})");
// One entry of a configuration list. The tests put it inside a "configs" array rather than reading
// it alone.
const Json kConfig = Json::parse(R"({"config_key":"app.webview.url","config_value":"https://u.example",
  "value_type":"string","category":"webview","description":"d"})");

// One row of the failure table. The read is stored as a function, so it runs inside the loop,
// where its result can be reported together with the label of its own row.
struct ErrorCase {
  const char* what;
  std::function<std::string()> read;
  // The complete expected text, not a fragment. A reader that wrongly succeeds gives an empty
  // string and so fails the comparison.
  const char* error;
};

// For objects, values are read in ascending key order and missing fields are looked for only
// afterwards. With email set to 1 and captcha_code to 2, captcha_code sorts first, so the error
// names integer `2`; removing password as well changes nothing, because the type error comes
// before the missing field. Missing fields are then reported in declaration order: a node without
// group_name and score reports group_name.
TEST(RecordReaders, ErrorTexts) {
  // For arrays, elements are read in declaration order before a surplus is reported, so ["a",5]
  // fails on the 5 and not on its length of 2. The integer limits are tested one past the maximum:
  // 2147483648 for i32 and 9223372036854775808 for i64. Those give "invalid value", while a
  // fraction such as 42.0 or a text gives "invalid type", even if it stands for a whole number.
  const ErrorCase cases[] = {
      // Argument records.
      {"key differs in case", [] { return failure(parse_login_params, with(without(kLogin, {"email"}), "Email", "x")); },
       "missing field `email`"},
      {"first missing in declaration order", [] { return failure(parse_login_params, Json{{"password", "p"}}); },
       "missing field `email`"},
      {"bad value under the smallest key",
       [] { return failure(parse_login_params, with(with(kLogin, "email", 1), "captcha_code", 2)); },
       "invalid type: integer `2`, expected a string"},
      {"type error before missing field",
       [] { return failure(parse_login_params, without(with(with(kLogin, "email", 1), "captcha_code", 2), {"password"})); },
       "invalid type: integer `2`, expected a string"},
      {"array too short", [] { return failure(parse_login_params, Json{"a", "b", "c"}); },
       "invalid length 3, expected struct LoginParams with 4 elements"},
      {"array too long", [] { return failure(parse_login_params, Json{"a", "b", "c", "d", "e"}); },
       "invalid length 5, expected fewer elements in array"},
      {"array element type before length", [] { return failure(parse_login_params, Json::parse(R"(["a",5])")); },
       "invalid type: integer `5`, expected a string"},
      {"null record", [] { return failure(parse_login_params, nullptr); }, "invalid type: null, expected struct LoginParams"},
      {"bool record", [] { return failure(parse_login_params, true); },
       "invalid type: boolean `true`, expected struct LoginParams"},
      {"register array needs optional element", [] { return failure(parse_register_params, Json{"a", "b", "c"}); },
       "invalid length 3, expected struct RegisterParams with 4 elements"},
      {"email verify array", [] { return failure(parse_email_verify_params, Json::array()); },
       "invalid length 0, expected struct EmailVerifyParams with 3 elements"},
      {"user_id fraction", [] { return failure(parse_check_version_params, Json::parse(R"({"platform":"w","current_version":"1","user_id":42.0})")); },
       "invalid type: floating point `42.0`, expected i64"},
      {"user_id beyond i64", [] { return failure(parse_check_version_params, Json::parse(R"({"platform":"w","current_version":"1","user_id":9223372036854775808})")); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"user_id text", [] { return failure(parse_check_version_params, Json::parse(R"({"platform":"w","current_version":"1","user_id":"42"})")); },
       "invalid type: string \"42\", expected i64"},
      {"port as number", [] { return failure(parse_vpn_connect_params, Json::parse(R"({"domain":"d","port":443,"group_name":"g","agent_protocol":"ws","user_token":"t","smart_mode":"smart1"})")); },
       "invalid type: integer `443`, expected a string"},
      {"vpn array", [] { return failure(parse_vpn_connect_params, Json{"d", "443"}); },
       "invalid length 2, expected struct VpnConnectParams with 6 elements"},
      // Account results.
      {"login without success", [] { return failure(parse_login_response, Json{{"expires_in", 1}}); }, "missing field `success`"},
      {"login user empty", [] { return failure(parse_login_response, Json::parse(R"({"success":true,"expires_in":1,"user":{}})")); },
       "missing field `id`"},
      {"login user id number", [] { return failure(parse_login_response, Json{{"success", true}, {"expires_in", 1}, {"user", with(kUser, "id", 7)}}); },
       "invalid type: integer `7`, expected a string"},
      {"login user text", [] { return failure(parse_login_response, Json::parse(R"({"success":true,"expires_in":1,"user":"me"})")); },
       "invalid type: string \"me\", expected struct UserInfo"},
      {"expires_in fraction", [] { return failure(parse_login_response, Json::parse(R"({"success":true,"expires_in":3600.0})")); },
       "invalid type: floating point `3600.0`, expected i32"},
      {"expires_in beyond i32", [] { return failure(parse_login_response, Json::parse(R"({"success":true,"expires_in":2147483648})")); },
       "invalid value: integer `2147483648`, expected i32"},
      {"login array too long", [] { return failure(parse_login_response, Json::parse("[true,null,null,60,0]")); },
       "invalid length 5, expected fewer elements in array"},
      {"register without message", [] { return failure(parse_register_response, Json::parse(R"({"success":true,"expires_in":1})")); },
       "missing field `message`"},
      {"register without success and message", [] { return failure(parse_register_response, Json{{"expires_in", 1}}); },
       "missing field `success`"},
      {"balance as text", [] { return failure(parse_user_info, with(kUser, "balance", "10")); },
       "invalid type: string \"10\", expected f64"},
      {"user array of four", [] { return failure(parse_user_info, Json::parse(R"(["u","e",1,true])")); },
       "invalid length 4, expected struct UserInfo with 5 elements"},
      {"captcha without expires_in", [] { return failure(parse_verification_code_response, Json{{"captcha_id", "c"}, {"captcha_image", ""}}); },
       "missing field `expires_in`"},
      {"email code record kind", [] { return failure(parse_verification_email_response, 3); },
       "invalid type: integer `3`, expected struct VerificationEmailResponse"},
      // User, node, version, configuration results.
      {"expire_at number", [] { return failure(parse_user_basic_info_response, with(kBasic, "expire_at", 5)); },
       "invalid type: integer `5`, expected a string"},
      {"my_invite_code null is required text", [] { return failure(parse_user_basic_info_response, with(kBasic, "my_invite_code", nullptr)); },
       "invalid type: null, expected a string"},
      {"basic id number", [] { return failure(parse_user_basic_info_response, with(kBasic, "id", 1)); },
       "invalid type: integer `1`, expected a string"},
      {"basic array of 10", [] { return failure(parse_user_basic_info_response, Json::parse(R"(["i","e",true,"c",1,2,"t",3,4,5])")); },
       "invalid length 10, expected struct UserBasicInfoResponse with 12 elements"},
      {"basic array of 13", [] { return failure(parse_user_basic_info_response, Json::parse(R"(["i","e",true,"c",1,2,"t",3,4,5,6,null,0])")); },
       "invalid length 13, expected fewer elements in array"},
      {"total_traffic beyond i64", [] { return failure(parse_user_basic_info_response, with(kBasic, "total_traffic", Json::parse("9223372036854775808"))); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"without token", [] { return failure(parse_user_basic_info_response, without(kBasic, {"token"})); }, "missing field `token`"},
      {"tags null", [] { return failure(parse_node_info_response, with(kNode, "tags", nullptr)); },
       "invalid type: null, expected a sequence"},
      {"tag not text", [] { return failure(parse_node_info_response, with(kNode, "tags", Json{"a", 1})); },
       "invalid type: integer `1`, expected a string"},
      {"node array of 6", [] { return failure(parse_node_info_response, Json::parse(R"(["g","n","d",1,"p","a"])")); },
       "invalid length 6, expected struct NodeInfoResponse with 8 elements"},
      {"port fraction", [] { return failure(parse_node_info_response, with(kNode, "port", 8080.0)); },
       "invalid type: floating point `8080.0`, expected i32"},
      {"port text", [] { return failure(parse_node_info_response, with(kNode, "port", "8080")); },
       "invalid type: string \"8080\", expected i32"},
      {"port beyond i32", [] { return failure(parse_node_info_response, with(kNode, "port", 2147483648)); },
       "invalid value: integer `2147483648`, expected i32"},
      {"first missing of two", [] { return failure(parse_node_info_response, without(kNode, {"group_name", "score"})); },
       "missing field `group_name`"},
      {"type error before missing port", [] { return failure(parse_node_info_response, without(with(kNode, "area", 1), {"port"})); },
       "invalid type: integer `1`, expected a string"},
      {"smaller key's type error first", [] { return failure(parse_node_info_response, with(with(kNode, "score", "x"), "domain", 1)); },
       "invalid type: integer `1`, expected a string"},
      {"Port names no field", [] { return failure(parse_node_info_response, with(without(kNode, {"port"}), "Port", 443)); },
       "missing field `port`"},
      {"version null", [] { return failure(parse_check_version_response, nullptr); },
       "invalid type: null, expected struct CheckVersionResponse"},
      {"version without enable_purchase", [] { return failure(parse_check_version_response, without(kVersion, {"enable_purchase"})); },
       "missing field `enable_purchase`"},
      {"needs_update text", [] { return failure(parse_check_version_response, with(kVersion, "needs_update", "true")); },
       "invalid type: string \"true\", expected a boolean"},
      {"node list third lacks domain", [] { return failure(parse_node_list, Json{kNode, kNode, without(kNode, {"domain"})}); },
       "missing field `domain`"},
      {"node list object", [] { return failure(parse_node_list, Json{{"nodes", Json::array()}}); },
       "invalid type: map, expected a sequence"},
      {"node list null", [] { return failure(parse_node_list, nullptr); }, "invalid type: null, expected a sequence"},
      {"app config empty array", [] { return failure(parse_app_config_response, Json::array()); },
       "invalid length 0, expected struct AppConfigResponse with 1 element"},
      {"app config too long", [] { return failure(parse_app_config_response, Json{Json::array(), 1}); },
       "invalid length 2, expected fewer elements in array"},
      {"configs null", [] { return failure(parse_app_config_response, Json{{"configs", nullptr}}); },
       "invalid type: null, expected a sequence"},
      {"one bad entry fails all", [] { return failure(parse_app_config_response, Json{{"configs", {kConfig, without(kConfig, {"category"})}}}); },
       "missing field `category`"},
      {"app config missing", [] { return failure(parse_app_config_response, Json::object()); }, "missing field `configs`"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists all the rows
  // that differ, each with its label.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.error) << c.what;
}

// Covers the accepted forms of the argument records: object members in any order, array elements
// by position, and the ways an optional member can be absent.
TEST(ArgumentRecords, ReadByKeyOrPosition) {
  // Any key order and an unknown member of any kind.
  auto login = parse_login_params(with(kLogin, "extra", Json{{"deep", {1, 2}}}));
  // The result is dereferenced on the next line, so a failed read has to stop the test here; the
  // message shows why it failed.
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, (LoginParams{"a@b.c", "pw", "cid", "1234"}));
  // Braces around plain strings make a JSON array, so these four values are matched to the fields
  // by position alone: email, password, captcha_id, captcha_code.
  auto arr = parse_login_params(Json{"e", "p", "i", "c"});
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (LoginParams{"e", "p", "i", "c"}));
  // A repeated key in the text: the later value is the one the reader sees.
  EXPECT_EQ(parse_login_params(Json::parse(R"({"email":"first","email":"later","password":"","captcha_id":"","captcha_code":""})"))->email,
            "later");
  auto empty = parse_login_params(Json{{"email", ""}, {"password", ""}, {"captcha_id", ""}, {"captcha_code", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LoginParams{});

  const Json reg = Json::parse(R"({"email":"e","password":"p","verify_code":"v"})");
  EXPECT_EQ(parse_register_params(reg)->invite_code, std::nullopt);
  // A null and a missing key both mean no invite code, so the record can't tell a caller which of
  // the two was sent.
  EXPECT_EQ(parse_register_params(with(reg, "invite_code", nullptr))->invite_code, std::nullopt);
  EXPECT_EQ(parse_register_params(with(reg, "invite_code", ""))->invite_code, std::optional<std::string>(""));
  // In array form the fourth element must be there even when it is null. The same array with three
  // elements is an error, as the failure table shows.
  EXPECT_EQ(parse_register_params(Json{"e", "p", "v", nullptr})->invite_code, std::nullopt);

  const Json ver = Json{{"platform", "windows"}, {"current_version", "0.0.1"}};
  EXPECT_EQ(parse_check_version_params(ver)->user_id, std::nullopt);
  // An int literal becomes a signed JSON number, whereas 42 parsed from text becomes an unsigned
  // one. The integer readers have a branch for each, and this line goes through the signed one.
  EXPECT_EQ(parse_check_version_params(with(ver, "user_id", 42))->user_id, 42);
  EXPECT_EQ(parse_check_version_params(with(ver, "user_id", -5))->user_id, -5);

  // The port must be quoted here; the failure table has the same record with the number 443, which
  // is refused.
  auto vpn = parse_vpn_connect_params(Json::parse(R"({"domain":"d","port":"443","group_name":"g","agent_protocol":"WS","user_token":"t","smart_mode":"SMART1"})"));
  ASSERT_TRUE(vpn);
  EXPECT_EQ(*vpn, (VpnConnectParams{"d", "443", "g", "WS", "t", "SMART1"}));  // the command judges smart_mode
}

TEST(AccountRecords, OptionalMembersAndNesting) {
  // The shared expectation for two inputs: one that leaves token and user out, and one that gives
  // both as null.
  const LoginResponse bare{true, std::nullopt, std::nullopt, 3600};
  EXPECT_EQ(*parse_login_response(Json{{"success", true}, {"expires_in", 3600}}), bare);
  EXPECT_EQ(*parse_login_response(Json::parse(R"({"success":true,"expires_in":3600,"token":null,"user":null})")), bare);
  // Position decides the meaning, so both nulls are needed to bring 60 to the fourth place, which
  // is expires_in.
  EXPECT_EQ(*parse_login_response(Json::parse("[true,null,null,60]")), (LoginResponse{true, std::nullopt, std::nullopt, 60}));
  // Only the type and the i32 range are checked. A negative lifetime is passed on, and the caller
  // has to deal with it.
  EXPECT_EQ(parse_login_response(Json::parse(R"({"success":true,"expires_in":-1})"))->expires_in, -1);

  // The user member is itself a record, read by the same rules, so an error inside it would
  // surface as the error of the whole response.
  auto full = parse_login_response(Json{{"success", false}, {"token", "jwt"}, {"user", kUser}, {"expires_in", 60}});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->success);  // read unchanged, not judged
  EXPECT_EQ(full->token, "jwt");
  EXPECT_EQ(full->user, (UserInfo{"u1", "a@b.c", 1.5, true, "INV"}));

  // Each level may use the array form. The inner array needs all five elements, the last being
  // null for no invite code, and its integer 10 becomes the double 10.0.
  auto nested_array = parse_register_response(Json{true, "ok", "jwt", Json{"u", "e", 10, false, nullptr}, 5});
  ASSERT_TRUE(nested_array) << nested_array.error().message();
  EXPECT_EQ(nested_array->user, (UserInfo{"u", "e", 10.0, false, std::nullopt}));

  // Whole numbers are accepted for a double field, but the text "10" is refused in the failure
  // table. There is no conversion from strings.
  EXPECT_EQ(parse_user_info(with(kUser, "balance", 10))->balance, 10.0);
  EXPECT_EQ(parse_user_info(without(kUser, {"my_invite_code"}))->my_invite_code, std::nullopt);
  EXPECT_EQ(*parse_verification_code_response(Json{{"captcha_id", "c"}, {"captcha_image", ""}, {"expires_in", 300}}),
            (VerificationCodeResponse{"c", "", 300}));
  EXPECT_EQ(*parse_verification_email_response(Json{false, "", 0}), (VerificationEmailResponse{false, "", 0}));
}

// Compares the dumped text and not just the value, because equality of two Json objects would not
// show the key order or that 2.0 keeps its fraction.
TEST(AccountRecords, UserInfoToJsonSortsKeys) {
  EXPECT_EQ(user_info_to_json(std::nullopt), Json(nullptr));
  EXPECT_EQ(user_info_to_json(UserInfo{"u1", "a@b.c", 2.0, true, std::nullopt}).dump(),
            R"({"balance":2.0,"email":"a@b.c","id":"u1","is_active":true,"my_invite_code":null})");
  EXPECT_EQ(user_info_to_json(UserInfo{"u", "e", 0.5, false, "X"}).dump(),
            R"({"balance":0.5,"email":"e","id":"u","is_active":false,"my_invite_code":"X"})");
  // nlohmann would hold a NaN as a float and turn it into null only when dumping. is_null on the
  // member therefore requires the writer to store a real null. Such an object would not read back,
  // since a double field refuses null.
  EXPECT_TRUE(user_info_to_json(UserInfo{"u", "e", std::nan(""), false, "X"})["balance"].is_null());
  // What it writes reads back as the same user.
  const UserInfo u{"u", "e", 7.25, true, "I"};
  EXPECT_EQ(*parse_user_info(user_info_to_json(u)), u);
}

// Covers the fields that may be missing at the end of a record, expire_at and tags, and then lists
// of records, where order, duplicates and mixed forms matter.
TEST(ServiceRecords, DefaultsAndLists) {
  auto basic = parse_user_basic_info_response(kBasic);
  ASSERT_TRUE(basic) << basic.error().message();
  EXPECT_EQ(basic->balance, 5.0);
  EXPECT_EQ(basic->expire_at, "2030-01-01T00:00:00Z");
  // A missing key and a null both leave expire_at without a value.
  EXPECT_EQ(parse_user_basic_info_response(without(kBasic, {"expire_at"}))->expire_at, std::nullopt);
  EXPECT_EQ(parse_user_basic_info_response(with(kBasic, "expire_at", nullptr))->expire_at, std::nullopt);
  EXPECT_EQ(parse_user_basic_info_response(with(kBasic, "used_traffic", -1))->used_traffic, -1);
  // Eleven elements for twelve fields: score takes the eleventh, 6, and the absent twelfth leaves
  // expire_at unset. Ten elements would fail, because score is required.
  auto eleven = parse_user_basic_info_response(Json::parse(R"(["i","e",true,"c",1,2,"t",3,4,5,6])"));
  ASSERT_TRUE(eleven) << eleven.error().message();
  EXPECT_EQ(eleven->score, 6.0);
  EXPECT_EQ(eleven->expire_at, std::nullopt);
  EXPECT_EQ(parse_user_basic_info_response(Json::parse(R"(["i","e",true,"c",1,2,"t",3,4,5,6,"x"])"))->expire_at, "x");

  auto node = parse_node_info_response(kNode);
  ASSERT_TRUE(node);
  // The expected record is given in declaration order, so reordering the members of
  // NodeInfoResponse means changing this line and the array inputs too.
  EXPECT_EQ(*node, (NodeInfoResponse{"g1", "香港 01", "n1.example", 443, "WS", "HK", 4.2, {"fast", "new"}}));
  // Leaving tags out gives an empty list, the same as an empty array, but a null is refused,
  // unlike for an optional member.
  EXPECT_TRUE(parse_node_info_response(without(kNode, {"tags"}))->tags.empty());
  EXPECT_TRUE(parse_node_info_response(with(kNode, "tags", Json::array()))->tags.empty());
  // Port is limited only by the i32 range, so values that can't be real ports get through the
  // reader.
  EXPECT_EQ(parse_node_info_response(with(kNode, "port", -1))->port, -1);
  EXPECT_EQ(parse_node_info_response(with(kNode, "port", 8080))->port, 8080);
  // The array form may stop after score, the seventh of eight fields, because tags is the last one
  // and has a default.
  auto seven = parse_node_info_response(Json::parse(R"(["g","n","d",1,"p","a",2])"));
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_TRUE(seven->tags.empty());

  EXPECT_TRUE(parse_node_list(Json::array())->empty());
  // The middle entry is in array form and lacks tags, between two in object form. Each element
  // picks its form on its own.
  auto list = parse_node_list(Json{kNode, Json::parse(R"(["g2","n","d",1,"p","a",2])"), kNode});
  ASSERT_TRUE(list);
  // Stops the test before the indexing below if the list is shorter than expected.
  ASSERT_EQ(list->size(), 3u);  // order and duplicates kept
  EXPECT_EQ((*list)[1].group_id, "g2");
  EXPECT_EQ((*list)[0], (*list)[2]);

  auto version = parse_check_version_response(kVersion);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->needs_update);
  EXPECT_EQ(version->download_url, "https://x/d");

  const AppConfig entry{"app.webview.url", "https://u.example", "string", "webview", "d"};
  // The two entries make a JSON array because the first is an object. nlohmann would take a brace
  // list as an object only if each item were a pair starting with a string.
  auto by_key = parse_app_config_response(Json{{"configs", {kConfig, Json{"k", "v", "t", "c", "d"}}}});
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->configs, (std::vector<AppConfig>{entry, {"k", "v", "t", "c", "d"}}));
  // The record has one field, so its array form is a list inside a one-element list. Json::array
  // spells this out, since braces around a single Json can be taken as a plain copy.
  EXPECT_EQ(*parse_app_config_response(Json::array({Json::array({kConfig, Json{"k", "v", "t", "c", "d"}})})), *by_key);
  EXPECT_TRUE(parse_app_config_response(Json{{"configs", Json::array()}})->configs.empty());
}

}  // namespace
}  // namespace tirnel::api
