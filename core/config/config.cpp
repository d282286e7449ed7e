#include "config/config.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovan::config {
namespace {

using nlohmann::json;

constexpr const char* kDefaultPath = "config.json";
constexpr std::size_t kMaxNestingDepth = 10000;  // deeper documents are refused

// Syntax check only; the values are read afterwards by the scanner below, which needs the
// document's bytes in order, duplicates and all, and nlohmann's tree keeps neither.
class SyntaxChecker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool key(std::string&) { return true; }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = cleanMessage(ex.what());
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxNestingDepth) return true;
    message_ = "exceeded max nesting depth";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  // "[json.exception.parse_error.101] parse error at ...; last read: '<token>'": the token can be
  // part of a secret (an unterminated "token" string), so it is cut off along with the prefix.
  static std::string cleanMessage(std::string_view what) {
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string_view::npos)
      what.remove_prefix(p + 2);
    if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
    return std::string(what);
  }

  std::size_t depth_ = 0;
  std::string message_;
};

std::optional<std::string> syntaxError(std::string_view text) {
  // nlohmann skips a byte order mark; the document format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return "invalid character at offset 0: byte order mark";
  SyntaxChecker checker;
  if (json::sax_parse(text, &checker)) return std::nullopt;
  return checker.message().empty() ? std::string("invalid JSON") : checker.message();
}

// The scanner runs only over text the checker accepted, so it can stay this simple.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return std::min(i + 1, s.size());
}

std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// Calls f(value) for each element of an array span, in order.
void forEachElement(std::string_view array, const std::function<void(std::string_view)>& f) {
  std::size_t i = skipSpace(array, 1);
  while (i < array.size() && array[i] != ']') {
    std::size_t end = valueEnd(array, i);
    f(array.substr(i, end - i));
    i = skipSpace(array, end);
    if (i < array.size() && array[i] == ',') i = skipSpace(array, i + 1);
  }
}

// Calls f(key span, value span) for each member of an object span, in document order.
void forEachMember(std::string_view object, const std::function<void(std::string_view, std::string_view)>& f) {
  std::size_t i = skipSpace(object, 1);
  while (i < object.size() && object[i] == '"') {
    std::size_t keyEnd = stringEnd(object, i);
    std::string_view key = object.substr(i, keyEnd - i);
    std::size_t start = skipSpace(object, skipSpace(object, keyEnd) + 1);  // past the ':'
    std::size_t end = valueEnd(object, start);
    f(key, object.substr(start, end - start));
    i = skipSpace(object, end);
    if (i < object.size() && object[i] == ',') i = skipSpace(object, i + 1);
  }
}

std::string unquote(std::string_view quoted) {
  try {
    return json::parse(quoted).get<std::string>();
  } catch (const json::exception&) {
    return {};  // unreachable on checked text
  }
}

// Case folding for key matching: ASCII upper case, plus the four non-ASCII letters whose
// folding lands in ASCII (Kelvin sign, long s, dotted and dotless i).
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto rest = key.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
      out += 'K';
      i += 2;
    } else if (rest.starts_with("\xC5\xBF")) {
      out += 'S';
      ++i;
    } else if (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) {
      out += 'I';
      ++i;
    } else {
      char c = key[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

std::string_view kindName(std::string_view value) {
  switch (value.empty() ? '\0' : value.front()) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

bool isNull(std::string_view value) { return value == "null"; }

// Decodes spans into fields: a null leaves the field alone, a value of the wrong type is skipped
// and remembered (the first one is reported) while decoding goes on, and a key is matched
// exactly first, then without regard to case; a later key for the same field overwrites.
class Decoder {
 public:
  struct Field {
    std::string_view name;
    std::function<void(Decoder&, std::string_view value, const std::string& path)> decode;
  };

  void object(std::string_view value, const std::string& path, std::span<const Field> fields) {
    if (isNull(value)) return;
    if (kindName(value) != "object") return typeError(value, path, "object");
    forEachMember(value, [&](std::string_view quotedKey, std::string_view v) {
      std::string key = unquote(quotedKey);
      const Field* field = nullptr;
      for (const auto& f : fields)
        if (!field && f.name == key) field = &f;
      if (!field) {
        std::string folded = foldKey(key);
        for (const auto& f : fields)
          if (!field && foldKey(f.name) == folded) field = &f;
      }
      if (field) field->decode(*this, v, path.empty() ? std::string(field->name) : fmt::format("{}.{}", path, field->name));
    });
  }

  void string(std::string_view value, const std::string& path, std::string& out) {
    if (isNull(value)) return;
    if (kindName(value) != "string") return typeError(value, path, "string");
    out = unquote(value);
  }

  void boolean(std::string_view value, const std::string& path, bool& out) {
    if (isNull(value)) return;
    if (value == "true" || value == "false") {
      out = value == "true";
      return;
    }
    typeError(value, path, "bool");
  }

  void integer(std::string_view value, const std::string& path, std::int64_t& out) {
    if (isNull(value)) return;
    if (kindName(value) != "number") return typeError(value, path, "int64");
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) {
      out = n;
      return;
    }
    // The number is shown (it is a port or a size); other values never are, one may be a secret.
    if (!fail_) fail_ = Error(fmt::format("cannot unmarshal number {} into {} of type int64", value, path));
  }

  void typeError(std::string_view value, const std::string& path, std::string_view type) {
    if (fail_) return;
    fail_ = Error(fmt::format("cannot unmarshal {} into {} of type {}", kindName(value),
                              path.empty() ? std::string("value") : path, type));
  }

  const std::optional<Error>& failure() const { return fail_; }

 private:
  std::optional<Error> fail_;
};

using Field = Decoder::Field;

Field stringField(std::string_view name, std::string& out) {
  return {name, [&out](Decoder& d, std::string_view v, const std::string& p) { d.string(v, p, out); }};
}
Field boolField(std::string_view name, bool& out) {
  return {name, [&out](Decoder& d, std::string_view v, const std::string& p) { d.boolean(v, p, out); }};
}
Field intField(std::string_view name, std::int64_t& out) {
  return {name, [&out](Decoder& d, std::string_view v, const std::string& p) { d.integer(v, p, out); }};
}

void decodeRule(Decoder& d, std::string_view v, const std::string& path, RoutingRule& rule) {
  const Field fields[] = {stringField("type", rule.Type), stringField("match", rule.Match),
                          stringField("action", rule.Action)};
  d.object(v, path, fields);
}

// A list decodes into the elements already there (a duplicate "rules" key merges by position),
// every element counts even when it is null or of the wrong type, and the list ends up exactly
// as long as the last one given.
void decodeRules(Decoder& d, std::string_view v, const std::string& path, std::vector<RoutingRule>& rules) {
  if (isNull(v)) {
    rules.clear();
    return;
  }
  if (kindName(v) != "array") return d.typeError(v, path, "array");
  std::size_t n = 0;
  forEachElement(v, [&](std::string_view element) {
    if (n == rules.size()) rules.emplace_back();
    decodeRule(d, element, fmt::format("{}[{}]", path, n), rules[n]);
    ++n;
  });
  rules.resize(n);
}

void decodeRouting(Decoder& d, std::string_view v, const std::string& path, RoutingConfig& r) {
  const Field fields[] = {
      {"rules", [&r](Decoder& dd, std::string_view vv, const std::string& p) { decodeRules(dd, vv, p, r.Rules); }},
      boolField("builtin_mode", r.BuiltinMode),
      stringField("routing_mode", r.RoutingMode),
      stringField("chinese_action", r.ChineseAction),
      stringField("foreign_action", r.ForeignAction),
  };
  d.object(v, path, fields);
}

void decodeClient(Decoder& d, std::string_view v, const std::string& path, ClientConfig& c) {
  const Field fields[] = {
      intField("socks5_port", c.Socks5Port),
      stringField("server_addr", c.ServerAddr),
      stringField("token", c.Token),
      boolField("encrypt", c.Encrypt),
      stringField("protocol", c.Protocol),
      stringField("ws_path", c.WSPath),
      boolField("enable_udp", c.EnableUDP),
      // Kept as written, null included: ParseFakeDNSConfig reads it later.
      {"fakedns", [&c](Decoder&, std::string_view vv, const std::string&) { c.FakeDNS = std::string(vv); }},
      {"routing", [&c](Decoder& dd, std::string_view vv, const std::string& p) { decodeRouting(dd, vv, p, c.Routing); }},
  };
  d.object(v, path, fields);
}

void decodeConfig(Decoder& d, std::string_view v, Config& cfg) {
  const Field fields[] = {
      stringField("log_level", cfg.LogLevel),
      {"client", [&cfg](Decoder& dd, std::string_view vv, const std::string& p) { decodeClient(dd, vv, p, cfg.Client); }},
  };
  d.object(v, "", fields);
}

void decodeFakeDNS(Decoder& d, std::string_view v, FakeDNSConfig& f) {
  const Field fields[] = {
      boolField("enabled", f.Enabled),          intField("listen_port", f.ListenPort),
      stringField("listen_addr", f.ListenAddr), stringField("ip_pool", f.IPPool),
      stringField("ipv6_pool", f.IPv6Pool),     boolField("prefer_ipv6", f.PreferIPv6),
      intField("cache_size", f.CacheSize),      intField("ttl", f.TTL),
      boolField("persist", f.Persist),          stringField("persist_path", f.PersistPath),
  };
  d.object(v, "", fields);
}

// Well-formed text or nothing is applied; then every well-typed key is applied and the first
// type mismatch, if any, is the result.
Result<> decodeDocument(std::string_view text, const std::function<void(Decoder&, std::string_view)>& decode) {
  if (auto msg = syntaxError(text)) return Error(*msg);
  std::size_t start = skipSpace(text, 0);
  Decoder d;
  decode(d, text.substr(start, valueEnd(text, start) - start));
  if (d.failure()) return *d.failure();
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error::from({errno, boost::system::generic_category()});
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(f.get())) return Error::from({errno, boost::system::generic_category()});
    return Result<std::string>(boost::system::in_place_value, std::move(out));  // Error is constructible from a string
  }
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// An optional sign and decimal digits within int64, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string digits = negative ? fmt::format("-{}", s) : std::string(s);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  Config cfg;
  std::string effective = path.empty() ? kDefaultPath : path;
  // A missing or broken default file is no error: whatever it applied stays, the rest defaults.
  if (auto r = loadFromFile(effective, cfg); !r && effective != kDefaultPath)
    return r.error().wrap("加载配置文件失败");
  loadFromEnv(cfg);
  return cfg;
}

Result<> loadFromFile(const std::string& path, Config& cfg) {
  auto text = readWholeFile(path);
  if (!text) return text.error().wrap(fmt::format("读取配置文件 {} 失败", path));
  try {
    auto r = decodeDocument(*text, [&cfg](Decoder& d, std::string_view v) { decodeConfig(d, v, cfg); });
    if (!r) return r.error().wrap(fmt::format("解析配置文件 {} 失败", path));
  } catch (const std::exception& ex) {
    return Error(ex.what()).wrap(fmt::format("解析配置文件 {} 失败", path));
  }
  return {};
}

void loadFromEnv(Config& cfg) {
  if (auto v = envValue("LOG_LEVEL")) cfg.LogLevel = *v;
  if (auto v = envValue("SOCKS5_PORT"))
    if (auto n = parseDecimal(*v)) cfg.Client.Socks5Port = *n;
  if (auto v = envValue("SERVER_ADDR")) cfg.Client.ServerAddr = *v;
  if (auto v = envValue("CLIENT_TOKEN")) cfg.Client.Token = *v;
  if (auto v = envValue("CLIENT_ENCRYPT"))
    if (auto b = parseBool(*v)) cfg.Client.Encrypt = *b;
}

FakeDNSConfig GetDefaultFakeDNSConfig() {
  FakeDNSConfig c;
  c.Enabled = false;
  c.ListenPort = 5356;
  c.ListenAddr = "127.0.0.1";
  c.IPPool = "198.18.0.0/16";
  c.IPv6Pool = "fc00::/64";
  c.PreferIPv6 = false;
  c.CacheSize = 10000;
  c.TTL = 3600;
  c.Persist = false;
  return c;
}

FakeDNSConfig ParseFakeDNSConfig(const std::string& raw) {
  FakeDNSConfig fallback = GetDefaultFakeDNSConfig();
  if (raw.empty()) return fallback;
  std::string_view trimmed = trimSpace(raw);
  if (trimmed == "true") {
    fallback.Enabled = true;
    return fallback;
  }
  if (trimmed == "false") return fallback;

  FakeDNSConfig c;  // all zero
  try {
    if (!decodeDocument(raw, [&c](Decoder& d, std::string_view v) { decodeFakeDNS(d, v, c); })) return fallback;
  } catch (const std::exception&) {
    return fallback;
  }
  // Only these fall back to the template; a decoded object without "enabled" or "ipv6_pool"
  // means off and no IPv6 pool.
  if (c.ListenPort == 0) c.ListenPort = fallback.ListenPort;
  if (c.ListenAddr.empty()) c.ListenAddr = fallback.ListenAddr;
  if (c.IPPool.empty()) c.IPPool = fallback.IPPool;
  if (c.CacheSize == 0) c.CacheSize = fallback.CacheSize;
  if (c.TTL == 0) c.TTL = fallback.TTL;
  return c;
}

}  // namespace tovan::config
