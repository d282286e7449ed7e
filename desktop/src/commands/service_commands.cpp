/*
 * Turns page commands into JSON-RPC calls and their replies into compact JSON text. A command that
 * calls the API decodes its arguments, locks a session, may set a token, sends the request, parses
 * the reply into a record and builds the result from that record, so reply fields the record lacks
 * do not reach the page. The session lives to the end of the coroutine, which keeps the token and
 * the call under one lock. Opening an address and reporting application facts need no session.
 */
#include "commands/service_commands.hpp"

#include "commands/argument_decoder.hpp"
#include "commands/json_text.hpp"

namespace tirnel::commands {
namespace {

// Only the inner message is carried over, behind the prefix: a message of "timeout" under the
// login prefix becomes "登录失败: timeout".
Error prefixed(std::string_view prefix, const Error& inner) { return fail(fmt::format("{}{}", prefix, inner.message())); }

// The node object: every field under its own name, `tags` always a list.
Json node_to_json(const api::NodeInfoResponse& n) {
  // nlohmann makes an object of a brace list only when each element is a pair starting with a
  // string; one element of another shape would turn the whole value into an array.
  return Json{{"group_id", n.group_id},   {"group_name", n.group_name},         {"domain", n.domain},
              {"port", n.port},           {"agent_protocol", n.agent_protocol}, {"area", n.area},
              {"score", n.score},         {"tags", Json(n.tags)}};
}

// An absent text becomes JSON null, so the key stays in the result; a present but empty text stays
// "".
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

}  // namespace

// Not clamped at zero: a total of 100 with 150 used gives -50, so callers must expect a negative
// remainder.
std::int64_t remaining_traffic(std::int64_t total, std::int64_t used) {
  // Subtracting as unsigned wraps where signed overflow would be undefined: the lowest 64-bit
  // value minus 1 comes out as the highest.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(total) - static_cast<std::uint64_t>(used));
}

// Keeps the order of the input, and starts from an explicit array so that no nodes gives [] and
// not null.
Json nodes_to_json(const std::vector<api::NodeInfoResponse>& nodes) {
  Json out = Json::array();
  for (const auto& n : nodes) out.push_back(node_to_json(n));
  return out;
}

bool openable_address(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A scheme must begin with a letter; digits, plus, minus and dot count only after that. A
    // leading space or a control character inside the scheme therefore fails here, before the list
    // is consulted.
    if (!alpha && !(i > 0 && other)) return false;
    // Folds ASCII letters by arithmetic, independent of the locale: 'H' is 72, and 72 - 65 + 97 is
    // 104, 'h'.
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  // The match is on the whole scheme, so "httpx" fails. A scheme added here becomes openable
  // through open_url.
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// Parameters are taken by value because the coroutine suspends: its frame then owns the services
// and arguments until it finishes. The same holds for the other commands here.
net::awaitable<Result<std::string>> login(std::shared_ptr<CommandServices> services, Json args) {
  auto params = decode_record<api::LoginParams>(args, "params", "login", &api::parse_login_params);
  if (!params) co_return params.error();
  constexpr std::string_view kPrefix = "登录失败: ";
  // Locked only after decoding, so malformed arguments fail without waiting for the client. The
  // session then stays locked past the call, and the new token is stored before another command
  // can take its turn.
  auto session = co_await services->api->lock();
  Json request{{"email", params->email},
               {"password", params->password},
               {"captcha_id", params->captcha_id},
               {"captcha_code", params->captcha_code}};
  auto result = co_await session->call("corvane.login", std::move(request), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_login_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse login response"));
  // Stored whatever `success` says; no token leaves the stored one alone.
  if (record->token) co_await session->set_token(*record->token);
  Json out{{"success", record->success},
           {"token", optional_text(record->token)},
           {"user", api::user_info_to_json(record->user)},
           {"expires_in", record->expires_in}};
  co_return json_text(out);
}

// Follows the same path as login, including storing a returned token whatever `success` says, so a
// registration can leave the client holding the new account's token.
net::awaitable<Result<std::string>> register_account(std::shared_ptr<CommandServices> services, Json args) {
  auto params = decode_record<api::RegisterParams>(args, "params", "register", &api::parse_register_params);
  if (!params) co_return params.error();
  constexpr std::string_view kPrefix = "注册失败: ";
  auto session = co_await services->api->lock();
  Json request{{"email", params->email}, {"password", params->password}, {"verify_code", params->verify_code}};
  // Without an invite code the key is left out of the request, not sent as null.
  if (params->invite_code) request["invite_code"] = *params->invite_code;
  auto result = co_await session->call("corvane.register", std::move(request), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_register_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse register response"));
  if (record->token) co_await session->set_token(*record->token);
  Json out{{"success", record->success},
           {"message", record->message},
           {"token", optional_text(record->token)},
           {"user", api::user_info_to_json(record->user)},
           {"expires_in", record->expires_in}};
  co_return json_text(out);
}

// The arguments are ignored, and the request carries an empty object as its parameters.
net::awaitable<Result<std::string>> get_verification_code(std::shared_ptr<CommandServices> services, Json) {
  constexpr std::string_view kPrefix = "获取验证码失败: ";
  auto session = co_await services->api->lock();
  auto result = co_await session->call("corvane.verification_code", Json::object(), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_verification_code_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse verification code response"));
  Json out{{"captcha_id", record->captcha_id}, {"captcha_image", record->captcha_image}, {"expires_in", record->expires_in}};
  co_return json_text(out);
}

// Sends the captcha id and the user's answer along with the address, and leaves the stored token
// untouched.
net::awaitable<Result<std::string>> send_email_verification(std::shared_ptr<CommandServices> services, Json args) {
  auto params =
      decode_record<api::EmailVerifyParams>(args, "params", "send_email_verification", &api::parse_email_verify_params);
  if (!params) co_return params.error();
  constexpr std::string_view kPrefix = "发送邮箱验证码失败: ";
  auto session = co_await services->api->lock();
  Json request{{"email", params->email}, {"captcha_id", params->captcha_id}, {"captcha_code", params->captcha_code}};
  auto result = co_await session->call("corvane.verification_email", std::move(request), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_verification_email_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse email verification response"));
  Json out{{"success", record->success}, {"message", record->message}, {"expires_in", record->expires_in}};
  co_return json_text(out);
}

net::awaitable<Result<std::string>> set_jwt_token(std::shared_ptr<CommandServices> services, Json args) {
  auto token = decode_optional_text(args, "token", "set_jwt_token");
  if (!token) co_return token.error();
  auto session = co_await services->api->lock();
  // An absent token is passed on as an empty optional, unlike in get_user_info, where absence
  // skips set_token altogether.
  co_await session->set_token(std::move(*token));
  co_return std::string("JWT token set");
}

// The remaining traffic is computed here from the reply's total and used figures; the other fields
// are copied from the record.
net::awaitable<Result<std::string>> get_user_info(std::shared_ptr<CommandServices> services, Json args) {
  auto token = decode_optional_text(args, "jwtToken", "get_user_info");
  if (!token) co_return token.error();
  constexpr std::string_view kPrefix = "获取用户信息失败: ";
  auto session = co_await services->api->lock();
  // The outer check above was for a decoding error; this one asks whether a token was given. It
  // must be set before the call that uses it, and it stays set even if that call fails.
  if (*token) co_await session->set_token(std::move(*token));
  auto result = co_await session->call("corvane.get_user_basic_info", Json::object(), true);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_user_basic_info_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse user info response"));
  const auto& r = *record;
  Json out{{"id", r.id},
           {"email", r.email},
           {"is_active", r.is_active},
           {"my_invite_code", r.my_invite_code},
           {"balance", r.balance},
           {"commission", r.commission},
           {"token", r.token},
           {"total_traffic", r.total_traffic},
           {"used_traffic", r.used_traffic},
           {"remaining_traffic", remaining_traffic(r.total_traffic, r.used_traffic)},
           {"speed_limit", r.speed_limit},
           {"score", r.score},
           {"expire_at", optional_text(r.expire_at)}};
  co_return json_text(out);
}

namespace {

struct NodeArgs {
  std::optional<std::string> area, token;
};

// Stops at the first argument that fails, so a bad area is reported even when the token is bad
// too. `command` is handed to the decoder for both.
Result<NodeArgs> decode_node_args(const Json& args, std::string_view command) {
  auto area = decode_optional_text(args, "area", command);
  if (!area) return area.error();
  auto token = decode_optional_text(args, "jwtToken", command);
  if (!token) return token.error();
  return NodeArgs{std::move(*area), std::move(*token)};
}

// Gives {} without an area and {"area": "x"} for "x", so the server sees either an object with the
// key or one without it.
Json area_params(const std::optional<std::string>& area) {
  Json params = Json::object();
  if (area) params["area"] = *area;
  return params;
}

}  // namespace

net::awaitable<Result<std::string>> get_node_information(std::shared_ptr<CommandServices> services, Json args) {
  auto decoded = decode_node_args(args, "get_node_information");
  if (!decoded) co_return decoded.error();
  constexpr std::string_view kPrefix = "获取节点信息失败: ";
  auto session = co_await services->api->lock();
  // Moving the token out leaves `area`, a separate field, intact for the request below.
  if (decoded->token) co_await session->set_token(std::move(decoded->token));
  auto result = co_await session->call("corvane.get_node_info", area_params(decoded->area), true);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_node_info_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse node info response"));
  co_return json_text(node_to_json(*record));
}

net::awaitable<Result<std::string>> get_all_nodes_information(std::shared_ptr<CommandServices> services, Json args) {
  auto decoded = decode_node_args(args, "get_all_nodes_information");
  if (!decoded) co_return decoded.error();
  constexpr std::string_view kPrefix = "获取所有节点信息失败: ";
  auto session = co_await services->api->lock();
  if (decoded->token) co_await session->set_token(std::move(decoded->token));
  auto result = co_await session->call("corvane.get_nodes_info", area_params(decoded->area), true);
  if (!result) co_return prefixed(kPrefix, result.error());
  // Checked before indexing: operator[] with a key throws on an array or a string, and on a
  // mutable object it would insert null for a missing key.
  if (!result->is_object() || !result->contains("nodes"))
    co_return prefixed(kPrefix, fail("Missing 'nodes' field in response"));
  auto nodes = api::parse_node_list(std::move((*result)["nodes"]));
  // One failure from the list parser fails the whole command; no partial list is returned.
  if (!nodes) co_return prefixed(kPrefix, nodes.error().wrap("Failed to parse nodes info response"));
  co_return json_text(nodes_to_json(*nodes));
}

// Answers from the services alone, with no lock and no request, so it does not wait behind a
// running API call.
net::awaitable<Result<std::string>> get_app_info(std::shared_ptr<CommandServices> services, Json) {
  const auto& info = services->app_info;
  Json out{{"app_name", info.app_name},
           {"app_version", info.app_version},
           {"customer_service_email", info.customer_service_email},
           {"customer_service_url", info.customer_service_url}};
  co_return json_text(out);
}

net::awaitable<Result<std::string>> get_app_config(std::shared_ptr<CommandServices> services, Json args) {
  auto category = decode_optional_text(args, "category", "get_app_config");
  if (!category) co_return category.error();
  constexpr std::string_view kPrefix = "获取应用配置失败: ";
  auto session = co_await services->api->lock();
  Json params = Json::object();
  // The first star opens the result, the second the optional; the key is sent only when a category
  // was given.
  if (*category) params["category"] = **category;
  auto result = co_await session->call("corvane.get_app_config", std::move(params), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_app_config_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse app config response"));
  Json configs = Json::array();
  for (const auto& c : record->configs)
    configs.push_back(Json{{"config_key", c.config_key},
                           {"config_value", c.config_value},
                           {"value_type", c.value_type},
                           {"category", c.category},
                           {"description", c.description}});
  // With no entries the page still gets an object, {"configs":[]}.
  co_return json_text(Json{{"configs", std::move(configs)}});
}

// Versions are not compared here: `needs_update` and `force_update` are passed on as the parsed
// reply gives them.
net::awaitable<Result<std::string>> check_version(std::shared_ptr<CommandServices> services, Json args) {
  auto params =
      decode_record<api::CheckVersionParams>(args, "params", "check_version", &api::parse_check_version_params);
  if (!params) co_return params.error();
  constexpr std::string_view kPrefix = "检查版本更新失败: ";
  auto session = co_await services->api->lock();
  Json request{{"platform", params->platform}, {"current_version", params->current_version}};
  if (params->user_id) request["user_id"] = *params->user_id;
  auto result = co_await session->call("corvane.check_version", std::move(request), false);
  if (!result) co_return prefixed(kPrefix, result.error());
  auto record = api::parse_check_version_response(std::move(*result));
  if (!record) co_return prefixed(kPrefix, record.error().wrap("Failed to parse check version response"));
  const auto& r = *record;
  Json out{{"platform", r.platform},
           {"latest_version", r.latest_version},
           {"min_version", r.min_version},
           {"update_message", r.update_message},
           {"download_url", r.download_url},
           {"release_notes", r.release_notes},
           {"needs_update", r.needs_update},
           {"force_update", r.force_update},
           {"current_version", r.current_version},
           {"enable_purchase", r.enable_purchase}};
  co_return json_text(out);
}

// Checks run from the address to the opener, so an unsupported address gets the same answer
// whether or not an opener is present.
net::awaitable<Result<std::string>> open_url(std::shared_ptr<CommandServices> services, Json args) {
  auto url = decode_text(args, "url", "open_url");
  if (!url) co_return url.error();
  // Failure texts are fixed: the address may carry the sign-in token, and the page logs failures.
  if (!openable_address(*url)) co_return fail(kUrlUnsupported);
  // The opener may be null in the services; that becomes an error result instead of a null
  // dereference.
  if (!services->url_opener) co_return fail("Failed to open URL: no opener");
  auto opened = co_await services->url_opener->open(std::move(*url));
  if (!opened) co_return fail(fmt::format("Failed to open URL: {}", opened.error().message()));
  co_return std::string("URL opened");
}

}  // namespace tirnel::commands
