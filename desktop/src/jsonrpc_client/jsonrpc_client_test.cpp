/*
 * Checks the JSON-RPC client at two levels: the pure functions that build a request and judge a
 * response, and whole calls over TLS to a local service that each fixture object owns. That
 * service either echoes what it received, so a test can inspect the exact request, or answers
 * "test.reply" as the params script it. The coroutines are driven to their end by the run helpers,
 * and failure turns any outcome into one text to compare. The later tests cover what outlasts a
 * single call: the kept connection, the lock around the client and the proxy choice.
 */
#include "jsonrpc_client/jsonrpc_client.hpp"

#include <map>
#include <regex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <gtest/gtest.h>

#include "service/https_service.hpp"

namespace tirnel::jsonrpc_client {
namespace {

using namespace std::chrono_literals;

// Runs one operation to its end on an io_context of its own; none if it did not end in time.
template <class T>
std::optional<T> run(net::awaitable<T> op, std::chrono::seconds limit = 30s) {
  // run_for returns as soon as the operation is finished, so the limit costs time only when
  // something hangs. An exception leaves the result empty just as a timeout does.
  net::io_context io;
  std::optional<T> out;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
  });
  io.run_for(limit);
  return out;
}

// True only when the operation ended within five seconds and without an exception.
bool run(net::awaitable<void> op) {
  net::io_context io;
  bool done = false;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e) { done = !e; });
  io.run_for(5s);
  return done;
}

// substr clamps to the text's length, so a text shorter than the start compares unequal instead of
// reading past its end.
bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Folds no answer, success and error into one string. The brackets keep an unexpected success from
// passing for an error message, and let a table expect a success as "(succeeded: 1)".
std::string failure(const std::optional<Result<Json>>& r) {
  if (!r) return "(no answer)";
  return *r ? "(succeeded: " + (**r).dump() + ")" : r->error().message();
}

TEST(RequestBody, ExactBytes) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(*request_body("corvane.verification_code", Json::object(), id),
            R"({"jsonrpc":"2.0","method":"corvane.verification_code","params":{},"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // The keys are deliberately out of order: password, email, captcha_id, nested must come out as
  // captcha_id, email, nested, password, and z, a inside nested as a, z. The text also covers
  // escapes and characters outside ASCII, which stay unescaped.
  Json params = Json::parse(R"({"password":"p\"w\\\n\u0001","email":"用户@例子.cn","captcha_id":"c","nested":{"z":1,"a":[1.5,null]}})");
  EXPECT_EQ(*request_body("corvane.login", params, id),
            "{\"jsonrpc\":\"2.0\",\"method\":\"corvane.login\",\"params\":{\"captcha_id\":\"c\",\"email\":\"用户@例子.cn\","
            "\"nested\":{\"a\":[1.5,null],\"z\":1},\"password\":\"p\\\"w\\\\\\n\\u0001\"},\"id\":\"" + id + "\"}");
  // A lone 0xFF is not UTF-8, so the JSON dump throws and request_body turns that into an error
  // result.
  EXPECT_FALSE(request_body("m", Json("\xff"), id));
}

// Code 401 is enough whatever the message says; with other codes one of two phrases must occur, in
// any case. "authorization header missing" holds neither and stays an ordinary RPC error.
TEST(OutcomeOf, ErrorMapping) {
  auto error = [](std::int32_t code, std::string message, std::optional<Json> result = std::nullopt) {
    return outcome_of(JsonRpcResponse{"2.0", "1", std::move(result), JsonRpcError{code, std::move(message)}});
  };
  EXPECT_EQ(error(401, "anything").error().message(), "UNAUTHORIZED");
  EXPECT_EQ(error(500, "Request UnAuthorized here").error().message(), "UNAUTHORIZED");
  EXPECT_EQ(error(-32000, "AUTHORIZATION Header Required").error().message(), "UNAUTHORIZED");
  EXPECT_EQ(error(-32000, "authorization header missing").error().message(), "RPC error: authorization header missing");
  EXPECT_EQ(error(403, "user_inactive").error().message(), "RPC error: user_inactive");
  // The result 5 beside the error is ignored.
  EXPECT_EQ(error(1, "流量已用尽 traffic_exhausted", Json(5)).error().message(), "RPC error: 流量已用尽 traffic_exhausted");
  EXPECT_EQ(outcome_of(JsonRpcResponse{"2.0", "1", std::nullopt, std::nullopt}).error().message(), "No result in response");
  EXPECT_EQ(*outcome_of(JsonRpcResponse{"2.0", "1", Json{{"ok", true}}, std::nullopt}), (Json{{"ok", true}}));
}

// The path is appended without tidying, so a base that ends in a slash yields two in a row.
TEST(JsonRpcClient, UrlIsTheBaseWithApiRpcAppended) {
  EXPECT_EQ(JsonRpcClient("https://api.example").url(), "https://api.example/api/rpc");
  EXPECT_EQ(JsonRpcClient("https://api.example/").url(), "https://api.example//api/rpc");
  EXPECT_EQ(default_base_url().substr(0, 8), "https://");
}

// Reports no settings. A non-null reader also keeps the client from creating the platform's own.
struct NoSystemProxy final : platform::SystemProxyReader {
  std::optional<platform::SystemProxySettings> read() const override { return std::nullopt; }
};

// Every test gets a new fixture object and with it a service of its own, so request and connection
// counts do not carry over. The fatal assertion in SetUp skips the test body when the service did
// not start.
class JsonRpcClientService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.problem(); }

  // The common starting point; tests that need a short time limit, no trusted certificate or a
  // proxy change just that member of their copy.
  JsonRpcClientOptions options() const {
    JsonRpcClientOptions o;
    o.ca_file = service_.ca_file();
    o.env = [](const char*) { return std::optional<std::string>(); };  // no proxy from the test's environment
    o.system_proxy = std::make_shared<NoSystemProxy>();                // nor from the machine's settings
    return o;
  }

  // Names keep the case they were sent in, so lookups are case-sensitive, and a repeated header
  // keeps its last value. Indexing a missing name yields an empty string, which is why absence is
  // tested with count.
  static std::map<std::string, std::string> headers_of(const Json& echo) {
    std::map<std::string, std::string> out;
    for (const auto& h : echo["headers"]) out[h[0].get<std::string>()] = h[1].get<std::string>();
    return out;
  }

  testing::HttpsService service_;
};

TEST_F(JsonRpcClientService, SendsTheEnvelopeByteForByte) {
  JsonRpcClient client(service_.base_url(), options());
  auto first = run(client.call("corvane.verification_code", Json::object(), false));
  ASSERT_TRUE(first && *first) << failure(first);
  const Json& echo = **first;
  EXPECT_EQ(echo["request_line"], "POST /api/rpc HTTP/1.1");
  // The id must have the form of a version 4 UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  const std::regex body(
      R"(\{"jsonrpc":"2\.0","method":"corvane\.verification_code","params":\{\},"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");
  EXPECT_TRUE(std::regex_match(echo["body"].get<std::string>(), body)) << echo["body"];
  auto headers = headers_of(echo);
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["Accept"], "*/*");
  // Both sides count bytes, not characters, since the echoed body is a UTF-8 string.
  EXPECT_EQ(headers["Content-Length"], std::to_string(echo["body"].get<std::string>().size()));
  EXPECT_EQ(headers.count("Authorization"), 0u);
  // The client adds an empty "Expect:" line, which tells libcurl to leave that header out.
  EXPECT_EQ(headers.count("Expect"), 0u);

  auto second = run(client.call("corvane.login", Json{{"email", "邮箱@x"}, {"captcha_code", "a\"b"}}, false));
  ASSERT_TRUE(second && *second) << failure(second);
  const std::string text = (**second)["body"];
  // The text is checked in two pieces that meet at "email"; the second runs on to "id", whose
  // value differs from call to call.
  EXPECT_TRUE(starts_with(text, R"({"jsonrpc":"2.0","method":"corvane.login","params":{"captcha_code":"a\"b","email")")) << text;
  EXPECT_NE(text.find(R"("email":"邮箱@x"},"id":")"), std::string::npos) << text;
  // A fresh id for every call.
  EXPECT_NE(Json::parse(text)["id"], Json::parse(echo["body"].get<std::string>())["id"]);
}

TEST_F(JsonRpcClientService, BearerTokenRules) {
  JsonRpcClient client(service_.base_url(), options());
  // No value means that the request arrived without the header. A failed call returns a text
  // instead, so it cannot be mistaken for that.
  auto authorization = [&](bool needs_auth) -> std::optional<std::string> {
    auto r = run(client.call("corvane.get_user_basic_info", Json::object(), needs_auth));
    if (!r || !*r) return "call failed: " + failure(r);
    auto headers = headers_of(**r);
    if (!headers.count("Authorization")) return std::nullopt;
    return headers["Authorization"];
  };
  EXPECT_EQ(authorization(true), std::nullopt);  // no token yet: sent without the header
  ASSERT_TRUE(run(client.set_token("tok.en-1")));
  EXPECT_EQ(authorization(true), "Bearer tok.en-1");
  EXPECT_EQ(authorization(false), std::nullopt);
  // An empty token is still a token: the header goes out with nothing after "Bearer ". Only a
  // cleared token removes it.
  ASSERT_TRUE(run(client.set_token("")));
  EXPECT_EQ(authorization(true), "Bearer ");
  ASSERT_TRUE(run(client.set_token(std::nullopt)));
  EXPECT_EQ(authorization(true), std::nullopt);
}

TEST_F(JsonRpcClientService, TokenWithControlBytesIsRefusedBeforeSending) {
  JsonRpcClient client(service_.base_url(), options());
  // Asks the service how many requests it has served. The question is itself a request, so two
  // calls in a row differ by exactly one; -1 stands for a failed call.
  auto served = [&] {
    auto r = run(client.call("m", Json::object(), false));
    return r && *r ? (**r)["served"].get<int>() : -1;
  };
  const int before = served();
  // A line break could start a second header; tab and 0x7F are refused by the same rule, which
  // bars bytes below 0x20 and 0x7F itself.
  for (const char* token : {"abc\r\nX-Injected: 1", "a\nb", "a\tb", "a\x7f"}) {
    // Storing succeeds for any text; the check comes in call, when the token is about to be sent.
    ASSERT_TRUE(run(client.set_token(token)));
    auto r = run(client.call("corvane.get_node_info", Json::object(), true));
    EXPECT_EQ(failure(r).substr(0, 28), "Network error: builder error") << failure(r);
    EXPECT_EQ(failure(r).find(token), std::string::npos);  // the token never shows in the text
  }
  // If the count was 1 before, it must now be 2: the one extra request is this question, and the
  // four refused calls added none.
  EXPECT_EQ(served(), before + 1);  // nothing went out in between
  // The same token is harmless where no token is sent.
  EXPECT_TRUE(*run(client.call("corvane.check_version", Json::object(), false)));
}

// All cases go through one client in turn, so a failure that left its connection handle in a bad
// state would surface in a later case. The HTTP status alone decides nothing: a result under 500
// succeeds, and UNAUTHORIZED comes from the envelope's code or message.
TEST_F(JsonRpcClientService, MapsEachFailure) {
  JsonRpcClient client(service_.base_url(), options());
  const std::string url = client.url();
  auto reply = [&](Json script) { return run(client.call("test.reply", std::move(script), false)); };
  // Columns in the decoding errors count from 1 and point at the byte where parsing stopped: 28 is
  // the closing brace of the envelope without an id, 23 is the digit 7, and 40 is the "o" after 37
  // bytes of JSON and two spaces. On size, 1000 bytes of padding pass, while 17 MiB exceeds the
  // client's 16 MiB ceiling. A redirect to plain http fails because only https may be followed,
  // and the endless one when the limit of 10 is used up.
  struct Case {
    const char* what;
    Json script;
    std::string want;   // the whole text, or its start when `prefix`
    // Set where the message goes on with a number or with libcurl's own wording, which may differ
    // between its versions.
    bool prefix = false;
  } cases[] = {
      {"401 envelope under status 500", {{"status", 500}, {"body", R"({"jsonrpc":"2.0","id":"x","error":{"code":401,"message":"nope"}})"}},
       "UNAUTHORIZED"},
      {"phrase under status 401", {{"status", 401}, {"body", R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"Authorization Header Required"}})"}},
       "UNAUTHORIZED"},
      {"service error", {{"body", R"({"jsonrpc":"2.0","id":"x","error":{"code":403,"message":"user_inactive","data":1},"result":{}})"}},
       "RPC error: user_inactive"},
      {"status 500 with a result", {{"status", 500}, {"body", R"({"jsonrpc":"2.0","id":"x","result":[1]})"}}, "(succeeded: [1])"},
      {"null result", {{"body", R"({"jsonrpc":"2.0","id":"x","result":null})"}}, "No result in response"},
      {"HTML page", {{"body", "<html><body>502</body></html>"}},
       "Failed to parse response: error decoding response body: expected value at line 1 column 1"},
      {"no id", {{"body", R"({"jsonrpc":"2.0","result":1})"}},
       "Failed to parse response: error decoding response body: missing field `id` at line 1 column 28"},
      {"numeric id", {{"body", R"({"jsonrpc":"2.0","id":7,"result":1})"}},
       "Failed to parse response: error decoding response body: invalid type: integer `7`, expected a string at line 1 column 23"},
      {"empty body", {{"body", ""}},
       "Failed to parse response: error decoding response body: EOF while parsing a value at line 1 column 0"},
      {"trailing text", {{"body", R"({"jsonrpc":"2.0","id":"x","result":1}  ok)"}},
       "Failed to parse response: error decoding response body: trailing characters at line 1 column 40"},
      {"spaces after the value", {{"body", R"({"jsonrpc":"2.0","id":"x","result":"ok"})"}, {"pad", 1000}}, "(succeeded: \"ok\")"},
      {"reply larger than the ceiling", {{"body", R"({"jsonrpc":"2.0","id":"x","result":"ok"})"}, {"pad", 17 * 1024 * 1024}},
       "Failed to parse response: request or response body error for url (" + url + "): the reply body is larger than", true},
      {"body breaks off", {{"body", R"({"jsonrpc":"2.0")"}, {"truncate", 100}},
       "Failed to parse response: request or response body error for url (" + url + "): ", true},
      // A final 3xx (no Location: nothing is followed) is a reply like any other.
      {"3xx without Location", {{"status", 302}, {"body", R"({"jsonrpc":"2.0","id":"x","result":1})"}}, "(succeeded: 1)"},
      {"3xx without Location whose body breaks off", {{"status", 302}, {"body", R"({"jsonrpc":"2.0")"}, {"truncate", 100}},
       "Failed to parse response: request or response body error for url (" + url + "): ", true},
      {"skipped member with a lone surrogate", {{"body", R"({"jsonrpc":"2.0","id":"x","data":"\ud83d","result":1})"}},
       "(succeeded: 1)"},
      {"no valid reply head", {{"raw", "garbage\r\n\r\n"}}, "Network error: error sending request for url (" + url + "): ", true},
      {"redirect to plain http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/api/rpc"}}}, {"body", ""}},
       "Network error: error following redirect for url (" + url + "): ", true},
      {"endless redirects", {{"status", 307}, {"headers", {{"Location", "/api/rpc"}}}, {"body", ""}},
       "Network error: error following redirect for url (" + url + "): ", true},
  };
  for (const auto& c : cases) {
    std::string got = failure(reply(c.script));
    if (c.prefix)
      EXPECT_TRUE(starts_with(got, c.want)) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
  // The client is still good after all of that.
  EXPECT_TRUE(*reply(Json::object()));
}

// A time limit, a failed certificate check and a refused connection happen at different moments,
// yet all must read as an error in sending the request.
TEST_F(JsonRpcClientService, NetworkFailures) {
  auto opts = options();
  // Far below the delay of 3 that the script asks for, so the limit cuts the call short while it
  // waits for the reply.
  opts.total_timeout = 300ms;
  JsonRpcClient impatient(service_.base_url(), opts);
  auto slow = run(impatient.call("test.reply", Json{{"delay", 3}}, false));
  EXPECT_EQ(failure(slow).substr(0, 36), "Network error: error sending request") << failure(slow);

  auto untrusting_opts = options();
  untrusting_opts.ca_file.clear();  // the system's store does not know the test certificate
  JsonRpcClient untrusting(service_.base_url(), untrusting_opts);
  const std::string untrusted = failure(run(untrusting.call("m", Json::object(), false)));
  EXPECT_TRUE(starts_with(untrusted, "Network error: error sending request for url (" + service_.base_url() + "/api/rpc): "))
      << untrusted;

  // A port that nobody listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system picks a free one; getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  const std::string dead = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  JsonRpcClient nobody(dead, options());
  const std::string refused = failure(run(nobody.call("m", Json::object(), false)));
  EXPECT_TRUE(starts_with(refused, "Network error: error sending request for url (" + dead + "/api/rpc): ")) << refused;
}

// Guards the reuse of the connection: the client resets its libcurl handle before each request,
// and that reset must not drop the connection cache.
TEST_F(JsonRpcClientService, KeepsOneConnectionAcrossCalls) {
  JsonRpcClient client(service_.base_url(), options());
  std::vector<Json> echoes;
  for (int i = 0; i < 3; ++i) {
    auto r = run(client.call("m", Json::object(), false));
    ASSERT_TRUE(r && *r) << failure(r);
    echoes.push_back(**r);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(echoes[i]["connection"], echoes[0]["connection"]);
    // The number counts requests on the connection from 1, so three calls over one connection give
    // 1, 2, 3; a reconnect would break the sequence.
    EXPECT_EQ(echoes[i]["seq"], i + 1);
  }
}

TEST_F(JsonRpcClientService, ASecondCommandWaitsForTheFirst) {
  AsyncLocked<JsonRpcClient> shared(service_.base_url(), options());
  net::io_context io;
  std::vector<std::pair<int, Json>> done;
  // As an API command does: hold the client from start to end, across the exchange.
  auto command = [&](int n) -> net::awaitable<void> {
    // The commands ask at 30, 60 and 90 ms, while the first reply is held back for 0.2 s, so the
    // second and third queue up behind a lock that is still taken.
    net::steady_timer ask(co_await net::this_coro::executor, std::chrono::milliseconds(30 * n));
    co_await ask.async_wait(net::use_awaitable);  // ask in the order 1, 2, 3
    Json script = Json::object();  // g++ 12 miscompiles braced lists inside coroutines
    script["delay"] = 0.2;
    auto client = co_await shared.lock();
    auto r = co_await client->call("test.reply", std::move(script), false);
    // Two threads run these coroutines, yet the vector needs no mutex: the client's lock is held
    // until the coroutine ends, so one command at a time gets here. An error is stored as a JSON
    // string, which the is_object check below catches.
    done.emplace_back(n, r ? *r : Json(r.error().message()));
  };
  net::co_spawn(io, command(1), net::detached);
  net::co_spawn(io, command(2), net::detached);
  net::co_spawn(io, command(3), net::detached);
  std::vector<std::thread> threads;
  // With two threads the commands could truly overlap if the lock let them. Joining both before
  // going on also keeps the closure and the client alive for as long as the coroutines use them.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run_for(30s); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(done.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(done[i].second.is_object()) << done[i].second;
    EXPECT_EQ(done[i].first, i + 1);  // in the order they asked
    if (i > 0) {
      // These are the service's own times: each request arrived no earlier than the reply before
      // it had left.
      EXPECT_GE(done[i].second["received"].get<double>(), done[i - 1].second["replied"].get<double>());
    }
  }
}

TEST_F(JsonRpcClientService, ProxyIsChosenOnceWhenBuilt) {
  std::map<std::string, std::string> env{{"HTTPS_PROXY", "http://127.0.0.1:9"}};
  auto opts = options();
  // Captures the map by reference, so later changes to it would be seen by a client that looked
  // again.
  opts.env = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  JsonRpcClient proxied(service_.base_url(), opts);
  EXPECT_EQ(proxied.proxy().proxy, "http://127.0.0.1:9");
  env.clear();  // too late: the choice is made
  EXPECT_EQ(failure(run(proxied.call("m", Json::object(), false))).substr(0, 36), "Network error: error sending request");

  // Assigned to the same map because the lookup in opts refers to it. The proxy address is the one
  // that just failed, so a successful call shows that NO_PROXY bypassed it.
  env = std::map<std::string, std::string>{{"https_proxy", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1"}};
  JsonRpcClient bypassing(service_.base_url(), opts);
  auto r = run(bypassing.call("m", Json::object(), false));
  EXPECT_TRUE(r && *r) << failure(r);
}

// Nothing is sent here; the shared client is only built and asked for its address. The expected
// address holds as long as use_demo_service was not called earlier in the process.
TEST(InitRpcClient, OneInstanceWithTheCompiledInAddress) {
  auto& a = init_rpc_client();
  auto& b = init_rpc_client();
  EXPECT_EQ(&a, &b);
  // The closure is a temporary, but it lives until run returns, and by then the coroutine has
  // ended or been given up.
  auto url = run([]() -> net::awaitable<std::string> {
    auto client = co_await init_rpc_client().lock();
    co_return client->url();
  }());
  EXPECT_EQ(url, std::string(default_base_url()) + "/api/rpc");
}

}  // namespace
}  // namespace tirnel::jsonrpc_client
