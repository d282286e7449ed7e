#include "jsonrpc_client/jsonrpc_client.hpp"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/uuid.hpp"

#ifndef TIRNEL_API_BASE_URL
#define TIRNEL_API_BASE_URL "https://api.invalid"
#endif

namespace tirnel::jsonrpc_client {

constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;  // the service's replies are a few KiB

// What happened to one POST, with the step that failed.
struct PostReply {
  enum class Stage { ok, build, send, redirect, body } stage = Stage::ok;
  std::string cause;
  std::string body;
};

// One libcurl easy handle for the life of the client: its connection cache keeps the service's
// connection open from call to call. Used from the client's one pool thread only.
class HttpsSession {
 public:
  HttpsSession(ProxyChoice proxy, std::string ca_file, std::chrono::milliseconds connect,
               std::chrono::milliseconds total)
      : proxy_(std::move(proxy)), ca_file_(std::move(ca_file)), connect_(connect), total_(total) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_ = curl_easy_init();
  }
  ~HttpsSession() {
    if (easy_) curl_easy_cleanup(easy_);
  }
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  PostReply post(const std::string& url, const std::string& body, const std::optional<std::string>& bearer) {
    if (!easy_) return {PostReply::Stage::build, "the HTTP client could not be created", {}};
    curl_easy_reset(easy_);  // keeps the connection cache

    Transfer t;
    char error_text[CURL_ERROR_SIZE] = {};
    struct SlistFree {
      void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& line) {
      if (curl_slist* l = curl_slist_append(headers.get(), line.c_str())) {
        headers.release();
        headers.reset(l);
        return true;
      }
      return false;
    };
    bool built = add_header("Content-Type: application/json") && add_header("Expect:");  // no 100-continue wait
    if (bearer) built = built && add_header("Authorization: Bearer " + *bearer);
    if (!built) return {PostReply::Stage::build, "out of memory", {}};

    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    // A redirect may be followed, but never away from TLS.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_.count()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total_.count()));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Always set, so that libcurl never reads the proxy variables by itself: "" is direct, and
    // an empty NOPROXY list exempts nothing.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is no reply head
    if (!ca_file_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(easy_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_OK) return {PostReply::Stage::ok, {}, std::move(t.body)};

    std::string cause = t.too_large ? fmt::format("the reply body is larger than {} bytes", kMaxReplyBody)
                        : error_text[0] ? std::string(error_text)
                                        : std::string(curl_easy_strerror(rc));
    // A time limit reads as a network failure whatever the step it cut short.
    PostReply::Stage stage = PostReply::Stage::send;
    if (rc != CURLE_OPERATION_TIMEDOUT) {
      // Only a Location being followed fails as a redirect; a final 3xx is a reply like any other.
      if (rc == CURLE_TOO_MANY_REDIRECTS || (t.head_done && t.status >= 300 && t.status < 400 && t.location))
        stage = PostReply::Stage::redirect;
      else if (t.head_done)
        stage = PostReply::Stage::body;
    }
    return {stage, std::move(cause), {}};
  }

 private:
  struct Transfer {
    std::string body;
    long status = 0;
    bool head_done = false;  // the head of a final (non-1xx) reply has arrived
    bool location = false;   // that head names a Location, which libcurl follows
    bool too_large = false;

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
      auto* t = static_cast<Transfer*>(self);
      std::string_view line(data, size * n);
      if (line.substr(0, 5) == "HTTP/") {
        auto sp = line.find(' ');
        t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        t->head_done = false;
        t->location = false;
      } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
                 line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        t->location = true;
      } else if (line == "\r\n" || line == "\n") {
        t->head_done = t->status >= 200;
      }
      return size * n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
      auto* t = static_cast<Transfer*>(self);
      if (t->body.size() + size * n > kMaxReplyBody) {
        t->too_large = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
      }
      t->body.append(data, size * n);
      return size * n;
    }
  };

  CURL* easy_ = nullptr;
  ProxyChoice proxy_;
  std::string ca_file_;
  std::chrono::milliseconds connect_;
  std::chrono::milliseconds total_;
};

namespace {

// A header value cannot carry control bytes: a line break would start a header of its own.
bool fits_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Both phrases are ASCII, and the only characters whose full Unicode lower case brings in an
// ASCII letter are the Kelvin sign (k, in neither phrase) and U+0130 (an i followed by a combining
// dot, which no phrase can continue); so ASCII lower-casing finds exactly the same matches.
bool says_unauthorized(std::string_view message) {
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("unauthorized") != std::string::npos ||
         lower.find("authorization header required") != std::string::npos;
}

Error network_error(std::string_view description) { return fail(fmt::format("Network error: {}", description)); }

}  // namespace

std::string_view default_base_url() { return TIRNEL_API_BASE_URL; }

Result<std::string> request_body(std::string_view method, const Json& params, std::string_view id) {
  try {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    out += Json(std::string(method)).dump();
    out += R"(,"params":)";
    out += params.dump();
    out += R"(,"id":)";
    out += Json(std::string(id)).dump();
    out += '}';
    return out;
  } catch (const Json::exception&) {
    return fail("builder error: the request holds text that is not UTF-8");  // what() would quote it
  }
}

Result<Json> outcome_of(JsonRpcResponse response) {
  if (response.error) {
    if (response.error->code == 401 || says_unauthorized(response.error->message)) return fail("UNAUTHORIZED");
    return fail("RPC error: " + response.error->message);
  }
  if (response.result) return std::move(*response.result);
  return fail("No result in response");
}

JsonRpcClient::JsonRpcClient(std::string base_url, JsonRpcClientOptions options)
    : url_(std::move(base_url) + "/api/rpc") {
  auto reader = options.system_proxy ? options.system_proxy
                                     : std::shared_ptr<const platform::SystemProxyReader>(platform::make_system_proxy_reader());
  proxy_ = choose_proxy(url_, options.env ? options.env : EnvLookup(process_env), reader->read());
  http_client_ = std::make_shared<HttpsSession>(proxy_, std::move(options.ca_file), options.connect_timeout,
                                                options.total_timeout);
}

JsonRpcClient::~JsonRpcClient() { pool_.join(); }

net::awaitable<void> JsonRpcClient::set_token(std::optional<std::string> token) {
  auto guard = co_await token_mutex_.lock();
  token_ = std::move(token);
}

net::awaitable<Result<Json>> JsonRpcClient::call(std::string method, Json params, bool needs_auth) {
  auto id = new_uuid_v4();
  if (!id) co_return network_error(fmt::format("builder error: {}", id.error().message()));
  auto body = request_body(method, params, *id);
  if (!body) co_return network_error(body.error().message());

  std::optional<std::string> bearer;
  if (needs_auth) {
    auto guard = co_await token_mutex_.lock();
    bearer = token_;
  }
  if (bearer && !fits_header_value(*bearer))
    co_return network_error("builder error: the bearer token holds a character that a header value cannot carry");

  // Named, not a temporary: g++ 12 destroys a temporary inside a co_await expression twice.
  auto post = [session = http_client_, url = url_, text = std::move(*body), bearer = std::move(bearer)] {
    return session->post(url, text, bearer);
  };
  auto reply = co_await run_blocking(pool_, std::move(post));
  switch (reply.stage) {
    case PostReply::Stage::ok: break;
    case PostReply::Stage::build: co_return network_error(fmt::format("builder error: {}", reply.cause));
    case PostReply::Stage::send:
      co_return network_error(fmt::format("error sending request for url ({}): {}", url_, reply.cause));
    case PostReply::Stage::redirect:
      co_return network_error(fmt::format("error following redirect for url ({}): {}", url_, reply.cause));
    case PostReply::Stage::body:
      co_return fail(fmt::format("Failed to parse response: request or response body error for url ({}): {}", url_,
                                 reply.cause));
  }
  auto envelope = parse_jsonrpc_response(reply.body);
  if (!envelope)
    co_return fail(fmt::format("Failed to parse response: error decoding response body: {}", envelope.error().message()));
  co_return outcome_of(std::move(*envelope));
}

namespace {

struct DefaultClientSettings {
  std::mutex mutex;
  bool built = false;
  std::optional<std::pair<std::string, std::string>> demo;  // base address, trusted certificate
};

DefaultClientSettings& default_client_settings() {
  static DefaultClientSettings settings;
  return settings;
}

}  // namespace

bool use_demo_service(std::string base_url, std::string ca_file) {
  auto& settings = default_client_settings();
  std::lock_guard lock(settings.mutex);
  if (settings.built) return false;
  settings.demo.emplace(std::move(base_url), std::move(ca_file));
  return true;
}

AsyncLocked<JsonRpcClient>& init_rpc_client() {
  // Never destroyed: a command may still be using it while the process exits.
  static auto* instance = [] {
    auto& settings = default_client_settings();
    std::lock_guard lock(settings.mutex);
    settings.built = true;
    if (!settings.demo) return new AsyncLocked<JsonRpcClient>(std::string(default_base_url()));
    JsonRpcClientOptions options;
    options.ca_file = settings.demo->second;
    return new AsyncLocked<JsonRpcClient>(settings.demo->first, std::move(options));
  }();
  return *instance;
}

}  // namespace tirnel::jsonrpc_client
