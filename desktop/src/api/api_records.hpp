#pragma once
// The records the desktop client exchanges with its web UI (arguments) and with the service
// (results), with their readers. Fields are declared in the service's order, which is the order
// of the array form and of missing-field reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tirnel::api {

using Json = nlohmann::json;

struct LoginParams {
  std::string email;
  std::string password;
  std::string captcha_id;
  std::string captcha_code;
  bool operator==(const LoginParams&) const = default;
};

struct RegisterParams {
  std::string email;
  std::string password;
  std::string verify_code;
  std::optional<std::string> invite_code;
  bool operator==(const RegisterParams&) const = default;
};

struct EmailVerifyParams {
  std::string email;
  std::string captcha_id;
  std::string captcha_code;
  bool operator==(const EmailVerifyParams&) const = default;
};

struct CheckVersionParams {
  std::string platform;
  std::string current_version;
  std::optional<std::int64_t> user_id;
  bool operator==(const CheckVersionParams&) const = default;
};

struct VpnConnectParams {
  std::string domain;
  std::string port;
  std::string group_name;
  std::string agent_protocol;
  std::string user_token;
  std::string smart_mode;
  bool operator==(const VpnConnectParams&) const = default;
};

struct UserInfo {
  std::string id;
  std::string email;
  double balance = 0;
  bool is_active = false;
  std::optional<std::string> my_invite_code;
  bool operator==(const UserInfo&) const = default;
};

struct LoginResponse {
  bool success = false;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
  bool operator==(const LoginResponse&) const = default;
};

struct RegisterResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> token;
  std::optional<UserInfo> user;
  std::int32_t expires_in = 0;
  bool operator==(const RegisterResponse&) const = default;
};

struct VerificationCodeResponse {
  std::string captcha_id;
  std::string captcha_image;
  std::int32_t expires_in = 0;
  bool operator==(const VerificationCodeResponse&) const = default;
};

struct VerificationEmailResponse {
  bool success = false;
  std::string message;
  std::int32_t expires_in = 0;
  bool operator==(const VerificationEmailResponse&) const = default;
};

struct UserBasicInfoResponse {
  std::string id;
  std::string email;
  bool is_active = false;
  std::string my_invite_code;
  double balance = 0;
  double commission = 0;
  std::string token;
  std::int64_t total_traffic = 0;
  std::int64_t used_traffic = 0;
  std::int32_t speed_limit = 0;
  double score = 0;
  std::optional<std::string> expire_at;  // may be left off, even off the end of the array form
  bool operator==(const UserBasicInfoResponse&) const = default;
};

struct NodeInfoResponse {
  std::string group_id;
  std::string group_name;
  std::string domain;
  std::int32_t port = 0;
  std::string agent_protocol;
  std::string area;
  double score = 0;
  std::vector<std::string> tags;  // may be left off (empty), but null is a type error
  bool operator==(const NodeInfoResponse&) const = default;
};

struct CheckVersionResponse {
  std::string platform;
  std::string latest_version;
  std::string min_version;
  std::string update_message;
  std::string download_url;
  std::string release_notes;
  bool needs_update = false;
  bool force_update = false;
  std::string current_version;
  bool enable_purchase = false;
  bool operator==(const CheckVersionResponse&) const = default;
};

struct AppConfig {
  std::string config_key;
  std::string config_value;
  std::string value_type;
  std::string category;
  std::string description;
  bool operator==(const AppConfig&) const = default;
};

struct AppConfigResponse {
  std::vector<AppConfig> configs;
  bool operator==(const AppConfigResponse&) const = default;
};

// Each reader gives the record or one reading error (a line of text, no position). They keep
// no state and may run anywhere at once.
Result<LoginParams> parse_login_params(const Json& v);
Result<RegisterParams> parse_register_params(const Json& v);
Result<EmailVerifyParams> parse_email_verify_params(const Json& v);
Result<CheckVersionParams> parse_check_version_params(const Json& v);
Result<VpnConnectParams> parse_vpn_connect_params(const Json& v);

Result<UserInfo> parse_user_info(const Json& v);
Result<LoginResponse> parse_login_response(const Json& v);
Result<RegisterResponse> parse_register_response(const Json& v);
Result<VerificationCodeResponse> parse_verification_code_response(const Json& v);
Result<VerificationEmailResponse> parse_verification_email_response(const Json& v);

Result<UserBasicInfoResponse> parse_user_basic_info_response(const Json& v);
Result<NodeInfoResponse> parse_node_info_response(const Json& v);
// The value of the "nodes" member; the caller reports a missing member itself.
Result<std::vector<NodeInfoResponse>> parse_node_list(const Json& v);
Result<CheckVersionResponse> parse_check_version_response(const Json& v);
Result<AppConfig> parse_app_config(const Json& v);
Result<AppConfigResponse> parse_app_config_response(const Json& v);

// null without a user; otherwise an object with the five keys, "my_invite_code" null when none.
Json user_info_to_json(const std::optional<UserInfo>& user);

}  // namespace tirnel::api
