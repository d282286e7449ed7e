/*
 * Converts JSON values into typed request and response records, and turns user records back into
 * JSON. Each record has a compile-time table pairing its members with key strings. The parse
 * functions hand the JSON to the shared reader, which is instantiated for the target type, and
 * return its Result untouched, so they add no checks of their own. The tables are constants and
 * the functions keep no state, so calls can come in any order. Writing does not use the tables:
 * user_info_to_json spells out its keys by hand.
 */
#include "api/api_records.hpp"

#include <cmath>

#include "api/field_reader.hpp"

namespace tirnel::api {

// An explicit specialization has to appear before the first use that would instantiate the
// template for that type, so these tables stay above the parse functions. One added below its
// parse function would make the program ill-formed.
template <>
struct RecordTraits<LoginParams> {
  // Written by hand because the language has no portable way to derive a type's name as text;
  // renaming the struct does not update it.
  static constexpr std::string_view name = "LoginParams";
  // The array's element type and length are deduced from the initializers, so adding a line needs
  // no count change, but every entry must have the same type whatever the type of the member it
  // points to. The string is independent of the member name: renaming the C++ member leaves the
  // key alone, and editing the string changes the key.
  static constexpr std::array fields{
      field<&LoginParams::email>("email"),
      field<&LoginParams::password>("password"),
      field<&LoginParams::captcha_id>("captcha_id"),
      field<&LoginParams::captcha_code>("captcha_code"),
  };
};

template <>
struct RecordTraits<RegisterParams> {
  static constexpr std::string_view name = "RegisterParams";
  static constexpr std::array fields{
      field<&RegisterParams::email>("email"),
      field<&RegisterParams::password>("password"),
      field<&RegisterParams::verify_code>("verify_code"),
      field<&RegisterParams::invite_code>("invite_code"),
  };
};

template <>
struct RecordTraits<EmailVerifyParams> {
  static constexpr std::string_view name = "EmailVerifyParams";
  static constexpr std::array fields{
      field<&EmailVerifyParams::email>("email"),
      field<&EmailVerifyParams::captcha_id>("captcha_id"),
      field<&EmailVerifyParams::captcha_code>("captcha_code"),
  };
};

template <>
struct RecordTraits<CheckVersionParams> {
  static constexpr std::string_view name = "CheckVersionParams";
  static constexpr std::array fields{
      field<&CheckVersionParams::platform>("platform"),
      field<&CheckVersionParams::current_version>("current_version"),
      field<&CheckVersionParams::user_id>("user_id"),
  };
};

template <>
struct RecordTraits<VpnConnectParams> {
  static constexpr std::string_view name = "VpnConnectParams";
  static constexpr std::array fields{
      field<&VpnConnectParams::domain>("domain"),
      field<&VpnConnectParams::port>("port"),
      field<&VpnConnectParams::group_name>("group_name"),
      field<&VpnConnectParams::agent_protocol>("agent_protocol"),
      field<&VpnConnectParams::user_token>("user_token"),
      field<&VpnConnectParams::smart_mode>("smart_mode"),
  };
};

// These five keys are also written by user_info_to_json, which does not consult this table. A key
// added, renamed or removed here has to be changed there by hand, or reading and writing drift
// apart.
template <>
struct RecordTraits<UserInfo> {
  static constexpr std::string_view name = "UserInfo";
  static constexpr std::array fields{
      field<&UserInfo::id>("id"),
      field<&UserInfo::email>("email"),
      field<&UserInfo::balance>("balance"),
      field<&UserInfo::is_active>("is_active"),
      field<&UserInfo::my_invite_code>("my_invite_code"),
  };
};

// The user entry holds a nested record, so the UserInfo table comes before this one; keep that
// order when moving tables.
template <>
struct RecordTraits<LoginResponse> {
  static constexpr std::string_view name = "LoginResponse";
  static constexpr std::array fields{
      field<&LoginResponse::success>("success"),
      field<&LoginResponse::token>("token"),
      field<&LoginResponse::user>("user"),
      field<&LoginResponse::expires_in>("expires_in"),
  };
};

// Differs from the login table only by the message entry. The two are separate, so a key added to
// one does not appear in the other.
template <>
struct RecordTraits<RegisterResponse> {
  static constexpr std::string_view name = "RegisterResponse";
  static constexpr std::array fields{
      field<&RegisterResponse::success>("success"),
      field<&RegisterResponse::message>("message"),
      field<&RegisterResponse::token>("token"),
      field<&RegisterResponse::user>("user"),
      field<&RegisterResponse::expires_in>("expires_in"),
  };
};

template <>
struct RecordTraits<VerificationCodeResponse> {
  static constexpr std::string_view name = "VerificationCodeResponse";
  static constexpr std::array fields{
      field<&VerificationCodeResponse::captcha_id>("captcha_id"),
      field<&VerificationCodeResponse::captcha_image>("captcha_image"),
      field<&VerificationCodeResponse::expires_in>("expires_in"),
  };
};

template <>
struct RecordTraits<VerificationEmailResponse> {
  static constexpr std::string_view name = "VerificationEmailResponse";
  static constexpr std::array fields{
      field<&VerificationEmailResponse::success>("success"),
      field<&VerificationEmailResponse::message>("message"),
      field<&VerificationEmailResponse::expires_in>("expires_in"),
  };
};

// Repeats the five UserInfo keys and adds account figures and a token. Nothing links the two
// tables, so a change to a shared key must be made in both. Only expire_at goes through
// field_with_default; swapping it for field would select a different reading rule for that key.
template <>
struct RecordTraits<UserBasicInfoResponse> {
  static constexpr std::string_view name = "UserBasicInfoResponse";
  static constexpr std::array fields{
      field<&UserBasicInfoResponse::id>("id"),
      field<&UserBasicInfoResponse::email>("email"),
      field<&UserBasicInfoResponse::is_active>("is_active"),
      field<&UserBasicInfoResponse::my_invite_code>("my_invite_code"),
      field<&UserBasicInfoResponse::balance>("balance"),
      field<&UserBasicInfoResponse::commission>("commission"),
      field<&UserBasicInfoResponse::token>("token"),
      field<&UserBasicInfoResponse::total_traffic>("total_traffic"),
      field<&UserBasicInfoResponse::used_traffic>("used_traffic"),
      field<&UserBasicInfoResponse::speed_limit>("speed_limit"),
      field<&UserBasicInfoResponse::score>("score"),
      field_with_default<&UserBasicInfoResponse::expire_at>("expire_at"),
  };
};

// Describes one node; parse_node_list applies it to the elements of a list, so a change here
// affects both single and list parsing. As with expire_at above, tags is the only entry using
// field_with_default.
template <>
struct RecordTraits<NodeInfoResponse> {
  static constexpr std::string_view name = "NodeInfoResponse";
  static constexpr std::array fields{
      field<&NodeInfoResponse::group_id>("group_id"),
      field<&NodeInfoResponse::group_name>("group_name"),
      field<&NodeInfoResponse::domain>("domain"),
      field<&NodeInfoResponse::port>("port"),
      field<&NodeInfoResponse::agent_protocol>("agent_protocol"),
      field<&NodeInfoResponse::area>("area"),
      field<&NodeInfoResponse::score>("score"),
      field_with_default<&NodeInfoResponse::tags>("tags"),
  };
};

// needs_update and force_update are taken from the JSON as given. No comparison of current_version
// with latest_version or min_version happens here, so the flags can't be assumed to follow from
// those strings.
template <>
struct RecordTraits<CheckVersionResponse> {
  static constexpr std::string_view name = "CheckVersionResponse";
  static constexpr std::array fields{
      field<&CheckVersionResponse::platform>("platform"),
      field<&CheckVersionResponse::latest_version>("latest_version"),
      field<&CheckVersionResponse::min_version>("min_version"),
      field<&CheckVersionResponse::update_message>("update_message"),
      field<&CheckVersionResponse::download_url>("download_url"),
      field<&CheckVersionResponse::release_notes>("release_notes"),
      field<&CheckVersionResponse::needs_update>("needs_update"),
      field<&CheckVersionResponse::force_update>("force_update"),
      field<&CheckVersionResponse::current_version>("current_version"),
      field<&CheckVersionResponse::enable_purchase>("enable_purchase"),
  };
};

// config_value and value_type are read as independent entries; the table does not convert the
// value according to its declared type, which is left to the consumer.
template <>
struct RecordTraits<AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  static constexpr std::array fields{
      field<&AppConfig::config_key>("config_key"),
      field<&AppConfig::config_value>("config_value"),
      field<&AppConfig::value_type>("value_type"),
      field<&AppConfig::category>("category"),
      field<&AppConfig::description>("description"),
  };
};

// Wraps the configs entry under its own key, so the expected input is an object holding configs
// and not the bare value.
template <>
struct RecordTraits<AppConfigResponse> {
  static constexpr std::string_view name = "AppConfigResponse";
  static constexpr std::array fields{
      field<&AppConfigResponse::configs>("configs"),
  };
};

Result<LoginParams> parse_login_params(const Json& v) { return read_record<LoginParams>(v); }
Result<RegisterParams> parse_register_params(const Json& v) { return read_record<RegisterParams>(v); }
Result<EmailVerifyParams> parse_email_verify_params(const Json& v) { return read_record<EmailVerifyParams>(v); }
Result<CheckVersionParams> parse_check_version_params(const Json& v) { return read_record<CheckVersionParams>(v); }
Result<VpnConnectParams> parse_vpn_connect_params(const Json& v) { return read_record<VpnConnectParams>(v); }

Result<UserInfo> parse_user_info(const Json& v) { return read_record<UserInfo>(v); }
Result<LoginResponse> parse_login_response(const Json& v) { return read_record<LoginResponse>(v); }
Result<RegisterResponse> parse_register_response(const Json& v) { return read_record<RegisterResponse>(v); }
Result<VerificationCodeResponse> parse_verification_code_response(const Json& v) {
  return read_record<VerificationCodeResponse>(v);
}
Result<VerificationEmailResponse> parse_verification_email_response(const Json& v) {
  return read_record<VerificationEmailResponse>(v);
}

Result<UserBasicInfoResponse> parse_user_basic_info_response(const Json& v) {
  return read_record<UserBasicInfoResponse>(v);
}
Result<NodeInfoResponse> parse_node_info_response(const Json& v) { return read_record<NodeInfoResponse>(v); }
// The target is a vector and has no field table, so this calls Reader directly where the other
// parsers use read_record. One Result covers the entire list; callers get no separate outcome per
// node.
Result<std::vector<NodeInfoResponse>> parse_node_list(const Json& v) {
  return Reader<std::vector<NodeInfoResponse>>::read(v);
}
Result<CheckVersionResponse> parse_check_version_response(const Json& v) {
  return read_record<CheckVersionResponse>(v);
}
Result<AppConfig> parse_app_config(const Json& v) { return read_record<AppConfig>(v); }
Result<AppConfigResponse> parse_app_config_response(const Json& v) { return read_record<AppConfigResponse>(v); }

// Builds the JSON by hand because two members need null handling. An absent user gives JSON null,
// not an empty object, so a consumer can tell "no user" from a user with blank values.
Json user_info_to_json(const std::optional<UserInfo>& user) {
  if (!user) return nullptr;
  Json out = Json::object();
  out["id"] = user->id;
  out["email"] = user->email;
  // JSON has no notation for NaN or infinity, so such a balance becomes null: 12.5 stays 12.5,
  // while NaN gives null. Both branches are wrapped in Json because the conditional operator needs
  // a common type.
  out["balance"] = std::isfinite(user->balance) ? Json(user->balance) : Json(nullptr);
  out["is_active"] = user->is_active;
  // The key is written even when there is no code, with null as its value, so a present user
  // always yields the same five keys. The test must come before the dereference, since reading an
  // empty optional is undefined behaviour.
  out["my_invite_code"] = user->my_invite_code ? Json(*user->my_invite_code) : Json(nullptr);
  return out;
}

}  // namespace tirnel::api
