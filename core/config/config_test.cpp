/*
 * Runs JSON documents and environment values through the configuration loader and compares the
 * whole result, as text, with the defaults plus the expected changes. The fixture isolates what
 * LoadConfig depends on: files go into a temp directory, the environment starts cleared, and the
 * working directory is put back. Loading into an existing Config is tested apart from LoadConfig,
 * which adds the default file name's leniency and the environment. "fakedns" is covered in two
 * stages: loading keeps its raw text, and ParseFakeDNSConfig later decodes it.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovan::config {
namespace {

namespace fs = std::filesystem;

// The names loadFromEnv reads. One missing here would let a value from the shell that runs the
// tests leak into the results.
constexpr const char* kEnvNames[] = {"LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT"};

// One line per field, so a failed comparison shows which field differs.
std::string describe(const Config& c) {
  const auto& k = c.Client;
  const auto& r = k.Routing;
  // The table tests compare only this text, so a field left out here goes unchecked. The {:?}
  // format quotes and escapes strings, which makes an empty value or a stray newline visible.
  std::string out = fmt::format(
      "log_level={:?}\nsocks5_port={}\nserver_addr={:?}\ntoken={:?}\nencrypt={}\nprotocol={:?}\nws_path={:?}\n"
      "enable_udp={}\nfakedns={:?}\nbuiltin_mode={}\nrouting_mode={:?}\nchinese_action={:?}\nforeign_action={:?}\n",
      c.LogLevel, k.Socks5Port, k.ServerAddr, k.Token, k.Encrypt, k.Protocol, k.WSPath, k.EnableUDP, k.FakeDNS,
      r.BuiltinMode, r.RoutingMode, r.ChineseAction, r.ForeignAction);
  // Rules print in list order, so a wrong order or length fails the comparison as well.
  for (const auto& rule : r.Rules) out += fmt::format("rule={:?},{:?},{:?}\n", rule.Type, rule.Match, rule.Action);
  return out;
}

std::string describe(const FakeDNSConfig& f) {
  return fmt::format("enabled={} listen={:?}:{} pools={:?},{:?} prefer_ipv6={} cache={} ttl={} persist={},{:?}",
                     f.Enabled, f.ListenAddr, f.ListenPort, f.IPPool, f.IPv6Pool, f.PreferIPv6, f.CacheSize, f.TTL,
                     f.Persist, f.PersistPath);
}

// Starts from a default Config, so an expectation names only the fields that differ. An empty
// function, which a nullptr in the tables becomes, means plain defaults.
Config with(const std::function<void(Config&)>& change) {
  Config c;
  if (change) change(c);
  return c;
}

// A fresh temp dir per test, the five variables cleared, and the working directory restored.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string; tmpl then holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cwd_ = fs::current_path();
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      // Copied before unsetenv, which may invalidate the pointer. nullopt keeps "was not set"
      // apart from "was set but empty", so TearDown can restore either state.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Done before the directory is deleted: a process left standing in a removed directory would
    // make the next SetUp fail when it asks for its current path.
    fs::current_path(cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code overload does not report a failed removal by throwing, so cleanup cannot fail
    // a test that passed.
    fs::remove_all(dir_, ec);
  }

  // Replaces a file of the same name, which lets the table loops reuse one name. The temporary
  // stream is flushed and closed at the end of its statement, before the caller opens the path;
  // binary mode keeps the bytes as given.
  std::string write(const std::string& name, std::string_view text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  fs::path dir_;
  fs::path cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The expected Config matters even where loading fails: a type mismatch skips one value and keeps
// the others, while a syntax error is found before decoding starts and leaves every default in
// place.
TEST_F(ConfigTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    // Applied on top of the defaults, whether ok is true or false.
    std::function<void(Config&)> expect;
  } cases[] = {
      {"every key",
       R"({"log_level":"debug","client":{"socks5_port":5080,"server_addr":"node.example:443","token":"tk",
           "encrypt":true,"protocol":"ws","ws_path":"/x","enable_udp":false,"fakedns":true,
           "routing":{"rules":[{"type":"domain","match":"example.com","action":"block"}],"builtin_mode":true,
           "routing_mode":"foreign_direct","chinese_action":"direct","foreign_action":"proxy"}}})",
       true,
       [](Config& c) {
         c.LogLevel = "debug";
         c.Client.Socks5Port = 5080;
         c.Client.ServerAddr = "node.example:443";
         c.Client.Token = "tk";
         c.Client.Encrypt = true;
         c.Client.Protocol = "ws";
         c.Client.WSPath = "/x";
         c.Client.EnableUDP = false;
         // The raw JSON text of the value, so the boolean true arrives as a four-character string.
         c.Client.FakeDNS = "true";
         // Positional initialisation: the rule list, BuiltinMode, RoutingMode, ChineseAction,
         // ForeignAction. Reordering the members of RoutingConfig changes what this line means.
         c.Client.Routing = {{{"domain", "example.com", "block"}}, true, "foreign_direct", "direct", "proxy"};
       }},
      {"empty object", "{}", true, nullptr},
      {"document null", " null ", true, nullptr},
      {"unknown keys, nested values skipped", R"({"x":{"client":{"token":"no"}},"y":[1,{"a":"}"}],"client":{"z":null}})",
       true, nullptr},
      {"keys without regard to case", R"({"LOG_LEVEL":"warn","Client":{"Socks5_Port":7,"ROUTING":{"Builtin_Mode":true}}})",
       true,
       [](Config& c) {
         c.LogLevel = "warn";
         c.Client.Socks5Port = 7;
         c.Client.Routing.BuiltinMode = true;
       }},
      {"Kelvin sign and long s fold to k and s", "{\"client\":{\"to\xE2\x84\xAA" "en\":\"t\",\"\xC5\xBF" "ocks5_port\":8}}",
       true,
       [](Config& c) {
         // foldKey turns the bytes E2 84 AA into K and C5 BF into S, so the keys match as TOKEN
         // and SOCKS5_PORT. The literal is split after \xAA because the e of "en" would otherwise
         // be read as one more hex digit.
         c.Client.Token = "t";
         c.Client.Socks5Port = 8;
       }},
      {"escaped key and value", R"({"client":{"s\u006fcks5_port":9,"server_addr":"a\u0062c:1"}})", true,
       [](Config& c) {
         c.Client.Socks5Port = 9;
         c.Client.ServerAddr = "abc:1";
       }},
      {"last duplicate wins, folded or exact", R"({"client":{"socks5_port":1,"SOCKS5_PORT":2}})", true,
       [](Config& c) { c.Client.Socks5Port = 2; }},
      {"last duplicate wins, exact after folded", R"({"client":{"SOCKS5_PORT":2,"socks5_port":1}})", true,
       [](Config& c) { c.Client.Socks5Port = 1; }},
      {"null keeps the default", R"({"log_level":null,"client":{"socks5_port":null,"enable_udp":null,"ws_path":null,"routing":null}})",
       true, nullptr},
      {"null keeps an earlier value", R"({"client":{"socks5_port":5,"socks5_port":null}})", true,
       [](Config& c) { c.Client.Socks5Port = 5; }},
      {"duplicate objects merge", R"({"client":{"token":"t"},"client":{"socks5_port":9}})", true,
       [](Config& c) {
         // Both "client" objects decode into the same ClientConfig, so the second adds the port
         // without resetting the token.
         c.Client.Token = "t";
         c.Client.Socks5Port = 9;
       }},
      {"int64 limits, negative allowed", R"({"client":{"socks5_port":-9223372036854775808}})", true,
       [](Config& c) { c.Client.Socks5Port = INT64_MIN; }},
      {"port as string fails, the rest applies", R"({"log_level":"debug","client":{"socks5_port":"1081","token":"t"}})",
       false,
       [](Config& c) {
         // The quoted port is skipped and stays 1080; decoding goes on to the token after it.
         c.LogLevel = "debug";
         c.Client.Token = "t";
       }},
      {"fraction for an integer", R"({"client":{"socks5_port":1081.0,"protocol":"tcp"}})", false,
       [](Config& c) { c.Client.Protocol = "tcp"; }},
      {"exponent for an integer", R"({"client":{"socks5_port":1e3}})", false, nullptr},
      {"integer beyond int64", R"({"client":{"socks5_port":9223372036854775808}})", false, nullptr},
      {"a mismatch then a good duplicate: value kept, load fails", R"({"client":{"socks5_port":"x","socks5_port":5}})",
       false, [](Config& c) { c.Client.Socks5Port = 5; }},
      {"number for a bool", R"({"client":{"encrypt":1,"enable_udp":false}})", false,
       [](Config& c) { c.Client.EnableUDP = false; }},
      {"string for a bool", R"({"client":{"enable_udp":"false"}})", false, nullptr},
      {"number for a string", R"({"log_level":5,"client":{"server_addr":"a:1"}})", false,
       [](Config& c) { c.Client.ServerAddr = "a:1"; }},
      {"object for a string", R"({"log_level":{"a":1}})", false, nullptr},
      {"client as an array", R"({"client":[1],"log_level":"error"})", false, [](Config& c) { c.LogLevel = "error"; }},
      {"routing as a string", R"({"client":{"routing":"rules","token":"t"}})", false,
       [](Config& c) { c.Client.Token = "t"; }},
      {"document as an array", "[]", false, nullptr},
      {"syntax error applies nothing", R"({"log_level":"debug","client":{"socks5_port":1}, })", false, nullptr},
      {"trailing text", R"({"log_level":"debug"} x)", false, nullptr},
      {"empty file", "", false, nullptr},
      {"byte order mark", "\xEF\xBB\xBF{\"log_level\":\"debug\"}", false, nullptr},
      {"comments are not JSON", "{\"log_level\":\"debug\" // c\n}", false, nullptr},
  };
  for (const auto& c : cases) {
    // Fresh for each case, because loadFromFile changes only what the document names and earlier
    // values would carry over.
    Config cfg;
    auto r = loadFromFile(write("c.json", c.doc), cfg);
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().text());
    EXPECT_EQ(describe(cfg), describe(with(c.expect))) << c.name;
  }
}

// In the first case the null leaves rule 1 empty, the 5 is a type error that still takes up slot
// 2, and the last element keeps "ip" from its folded key while its numeric match is skipped. Four
// elements therefore give four rules and a failed load.
TEST_F(ConfigTest, RulesListDecodesIntoExistingElements) {
  struct Case {
    const char* name;
    // Pasted in right after "rules":, so a case can close its list and add a second "rules" key.
    // With [{"type":"a","match":"b"}] followed by [{"action":"c"}], the second list fills in
    // element 0 and gives a, b, c.
    std::string rules;
    bool ok;
    std::vector<RoutingRule> expect;
  } cases[] = {
      {"null and wrongly typed elements still count",
       R"([{"type":"domain","match":"a.com","action":"direct"},null,5,{"TYPE":"ip","match":7}])", false,
       {{"domain", "a.com", "direct"}, {}, {}, {"ip", "", ""}}},
      {"null list", "null", true, {}},
      {"object for the list", R"({"type":"domain"})", false, {}},
      {"later list merges by position", R"([{"type":"a","match":"b"}],"rules":[{"action":"c"}])", true, {{"a", "b", "c"}}},
      {"later list sets the length", R"([{"type":"a"},{"type":"b"}],"rules":[{"match":"m"}])", true, {{"a", "m", ""}}},
      {"later empty list clears", R"([{"type":"a"}],"rules":[])", true, {}},
      {"later null clears", R"([{"type":"a"}],"rules":null)", true, {}},
  };
  for (const auto& c : cases) {
    Config cfg;
    // Doubled braces are fmt's escape for single ones; only the innermost {} is replaced, by the
    // case's text.
    auto r = loadFromFile(write("r.json", fmt::format(R"({{"client":{{"routing":{{"rules":{}}}}}}})", c.rules)), cfg);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    EXPECT_EQ(describe(cfg), describe(with([&](Config& e) { e.Client.Routing.Rules = c.expect; }))) << c.name;
  }
}

TEST_F(ConfigTest, FakeDNSKeptAsWritten) {
  struct Case {
    std::string value;
    // White space around the value is dropped and white space inside it stays. In the first case
    // the braces within the quoted "}{\"" must not count towards nesting, or the value would end
    // too early.
    std::string raw;
  } cases[] = {
      {R"({ "enabled" : true ,"x":"}{\""} )", R"({ "enabled" : true ,"x":"}{\""})"},
      {"null", "null"},
      {R"("true")", R"("true")"},
      {"false", "false"},
      {"[ 1,2 ]", "[ 1,2 ]"},
      {"12.5e3", "12.5e3"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto path = write("f.json", fmt::format("{{\"client\":{{\"fakedns\":  {}\n}}}}", c.value));
    // Any well-formed value is accepted at this stage, even a number or an array; its type is
    // judged only in ParseFakeDNSConfig.
    ASSERT_TRUE(loadFromFile(path, cfg)) << c.value;
    EXPECT_EQ(cfg.Client.FakeDNS, c.raw);
  }
  Config cfg;
  ASSERT_TRUE(loadFromFile(write("f.json", R"({"client":{"fakedns":{"a":1},"FakeDNS":true}})"), cfg));
  // A later key, matched here by folding, replaces the raw text outright; the two values are not
  // merged as duplicate "client" objects are.
  EXPECT_EQ(cfg.Client.FakeDNS, "true");
}

TEST_F(ConfigTest, ErrorTextsKeepTheChain) {
  std::string missing = (dir_ / "missing.json").string();
  auto r = LoadConfig(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("加载配置文件失败: 读取配置文件 {} 失败: No such file or directory", missing));
  // The system error code survives both layers of added context, so callers can test for it
  // without parsing text.
  EXPECT_TRUE(r.error().is(boost::system::errc::no_such_file_or_directory));

  // On Linux a directory can be opened for reading and fails only at the first read, so this
  // reaches the read error branch of readWholeFile, not the open error above.
  r = LoadConfig(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("加载配置文件失败: 读取配置文件 {} 失败: Is a directory", dir_.string()));

  std::string bad = write("bad.json", R"({"client":{"socks5_port":"1081"}})");
  r = LoadConfig(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("加载配置文件失败: 解析配置文件 {} 失败: ", bad)))
      << r.error().text();
  // The message names the field by its dotted path, built up as the decoder descends from client
  // to socks5_port.
  EXPECT_NE(r.error().text().find("client.socks5_port"), std::string::npos) << r.error().text();
}

// The documents fail in different ways: a number or an array where a string belongs, an
// unterminated string, text after the string, and a raw control character. A type error names only
// the kind of value, and a syntax message is cut before the parser's "last read" excerpt, which
// could quote the token.
TEST_F(ConfigTest, ErrorTextsNeverShowTheToken) {
  for (std::string doc : {R"({"client":{"token":12345678}})", R"({"client":{"token":["s3cr3t"]}})",
                          R"({"client":{"token":"s3cr3t)", R"({"client":{"token":"s3cr3t" "x"}})",
                          "{\"client\":{\"token\":\"s3cr3t\x01\"}}"}) {
    Config cfg;
    auto r = loadFromFile(write("t.json", doc), cfg);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().text().find("12345678"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
  }
}

TEST_F(ConfigTest, DefaultFileNameIsForgiving) {
  const std::string typeMismatch = R"({"log_level":"debug","client":{"socks5_port":"1081","server_addr":"n:1"}})";
  // What a type mismatch leaves behind: the port keeps its default while the keys around it apply.
  auto applied = describe(with([](Config& c) {
    c.LogLevel = "debug";
    c.Client.ServerAddr = "n:1";
  }));
  // The default name is relative, so LoadConfig looks for it in the temp directory from here on.
  fs::current_path(dir_);

  auto none = LoadConfig("");  // no config.json at all
  ASSERT_TRUE(none);
  EXPECT_EQ(describe(*none), describe(Config{}));

  // Cut off after the comma, so the syntax check rejects it and "debug" is never applied.
  write("config.json", R"({"log_level":"debug",)");
  // An empty path is replaced by "config.json" before the comparison, so both spellings get the
  // same leniency.
  for (const char* flag : {"", "config.json"}) {
    auto r = LoadConfig(flag);
    ASSERT_TRUE(r) << flag;
    EXPECT_EQ(describe(*r), describe(Config{})) << flag;
  }

  write("config.json", typeMismatch);
  for (const char* flag : {"", "config.json"}) {
    auto r = LoadConfig(flag);
    ASSERT_TRUE(r) << flag;
    EXPECT_EQ(describe(*r), applied) << flag;
  }

  // Only the exact name is forgiven.
  write("other.json", typeMismatch);
  // LoadConfig compares strings, not files: "./config.json" opens the very same file and still
  // fails. "CONFIG.JSON" fails either way, as a missing file or, where file names ignore case, as
  // the same mismatched one.
  for (const char* flag : {"./config.json", "other.json", "CONFIG.JSON"}) EXPECT_FALSE(LoadConfig(flag)) << flag;

  // config.json still holds the mismatched document, which leaves the port at 1080 until the
  // variable replaces it.
  setenv("SOCKS5_PORT", "2080", 1);
  auto r = LoadConfig("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Client.Socks5Port, 2080);  // the environment still applies after a forgiven failure
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  std::string path = write("e.json", R"({"log_level":"error","client":{"socks5_port":1,"server_addr":"f:1",
      "token":"file","encrypt":true,"protocol":"tcp"}})");
  setenv("LOG_LEVEL", "warn", 1);
  // parseDecimal strips a leading plus itself, since std::from_chars does not accept one.
  setenv("SOCKS5_PORT", "+1081", 1);
  setenv("SERVER_ADDR", "[::1]:9", 1);
  setenv("CLIENT_TOKEN", "env", 1);
  // A false value has to override the file's true, so "0" must not be taken for "not given".
  setenv("CLIENT_ENCRYPT", "0", 1);
  auto r = LoadConfig(path);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(describe(*r), describe(with([](Config& c) {
              c.LogLevel = "warn";
              c.Client.Socks5Port = 1081;
              c.Client.ServerAddr = "[::1]:9";
              c.Client.Token = "env";
              c.Client.Encrypt = false;
              // No variable exists for the protocol, so the file's value remains.
              c.Client.Protocol = "tcp";
            })));

  for (const char* name : kEnvNames) setenv(name, "", 1);  // empty is the same as unset
  r = LoadConfig(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LogLevel, "error");
  EXPECT_EQ(r->Client.Socks5Port, 1);
  EXPECT_EQ(r->Client.Token, "file");
  EXPECT_TRUE(r->Client.Encrypt);
}

// An expected 1080 means the text was ignored and the default stayed. Only the int64 limits bound
// an accepted number: 9223372036854775807 is taken and one more is ignored. Spaces are not
// trimmed.
TEST_F(ConfigTest, EnvironmentPort) {
  struct Case {
    const char* value;
    std::int64_t port;
  } cases[] = {
      {"2080", 2080},   {"+2080", 2080}, {"-5", -5},         {"99999", 99999}, {"0", 0},  {"007", 7},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 1080}, {"abc", 1080}, {"80a", 1080}, {" 80", 1080}, {"80 ", 1080},
      {"+", 1080}, {"-", 1080}, {"+-5", 1080}, {"1_000", 1080}, {"0x50", 1080}, {"1e3", 1080}, {"", 1080},
  };
  for (const auto& c : cases) {
    setenv("SOCKS5_PORT", c.value, 1);
    Config cfg;
    loadFromEnv(cfg);
    EXPECT_EQ(cfg.Client.Socks5Port, c.port) << '"' << c.value << '"';
  }
}

TEST_F(ConfigTest, EnvironmentEncrypt) {
  struct Case {
    const char* value;
    std::optional<bool> result;  // nullopt: ignored
  } cases[] = {
      {"1", true},   {"t", true},   {"T", true},    {"TRUE", true},  {"true", true},   {"True", true},
      {"0", false},  {"f", false},  {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", {}},   {"tRUE", {}},  {"on", {}},     {" true", {}},    {"2", {}},        {"", {}},
  };
  // Each word is tried over both earlier values. With false alone, an ignored "yes" would look the
  // same as one read as false.
  for (const auto& c : cases)
    for (bool before : {false, true}) {
      setenv("CLIENT_ENCRYPT", c.value, 1);
      Config cfg;
      cfg.Client.Encrypt = before;
      loadFromEnv(cfg);
      EXPECT_EQ(cfg.Client.Encrypt, c.result.value_or(before)) << '"' << c.value << "\" over " << before;
    }
}

TEST(ParseFakeDNSConfig, Table) {
  auto tmpl = GetDefaultFakeDNSConfig();
  auto on = tmpl;
  on.Enabled = true;
  // Expectation for text that decodes as an object or null. Decoding starts from an all-zero
  // struct and only port, address, IPv4 pool, cache size and TTL are refilled from the template,
  // so the IPv6 pool ends up empty.
  auto decoded = [&](const std::function<void(FakeDNSConfig&)>& change) {
    FakeDNSConfig f = tmpl;
    f.IPv6Pool = "";
    change(f);
    return f;
  };
  // One type mismatch discards the whole object, unlike in loadFromFile: "enabled":true beside a
  // quoted port still yields the disabled template. Text that is not valid JSON, such as "True",
  // gives the template too.
  struct Case {
    std::string raw;
    FakeDNSConfig expect;
  } cases[] = {
      {"", tmpl},
      {"true", on},
      {" \ttrue\n", on},
      {"false", tmpl},
      {R"({"enabled":true})", decoded([](FakeDNSConfig& f) { f.Enabled = true; })},
      {R"({"ENABLED":true,"Listen_Port":53})", decoded([](FakeDNSConfig& f) {
         f.Enabled = true;
         f.ListenPort = 53;
       })},
      {R"({"enabled":true,"listen_port":"53"})", tmpl},
      {R"({"enabled":true,"ttl":1.5})", tmpl},
      {R"("true")", tmpl},
      {"null", decoded([](FakeDNSConfig&) {})},
      {"{}", decoded([](FakeDNSConfig&) {})},
      {"5", tmpl},
      {"[]", tmpl},
      {"True", tmpl},
      {"{\"enabled\":true", tmpl},
      {R"({"enabled":true,"listen_port":0,"listen_addr":"","ip_pool":null,"ipv6_pool":"fd00::/8","prefer_ipv6":true,
          "cache_size":-1,"ttl":60,"persist":true,"persist_path":"/var/f","unknown":[1]})",
       decoded([](FakeDNSConfig& f) {
         f.Enabled = true;
         f.IPv6Pool = "fd00::/8";
         f.PreferIPv6 = true;
         f.CacheSize = -1;
         f.TTL = 60;
         f.Persist = true;
         f.PersistPath = "/var/f";
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(ParseFakeDNSConfig(c.raw)), describe(c.expect)) << c.raw;
}

// Spelled out in full because the table above takes its template from the same function and would
// not notice a changed default.
TEST(GetDefaultFakeDNSConfig, Template) {
  EXPECT_EQ(describe(GetDefaultFakeDNSConfig()),
            R"(enabled=false listen="127.0.0.1":5356 pools="198.18.0.0/16","fc00::/64" prefer_ipv6=false cache=10000 ttl=3600 persist=false,"")");
}

}  // namespace
}  // namespace tovan::config
