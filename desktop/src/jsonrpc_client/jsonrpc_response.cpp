/*
 * Turns the text of a JSON-RPC response into a JsonRpcResponse, or into an error message that ends
 * with a line and column. One reader walks the bytes with a single forward cursor. Records are
 * driven by small field tables whose callbacks store each value, while members without a table
 * entry are checked for grammar and dropped. Every fault is thrown with the byte index it was
 * found at, which ends the reading at once; the entry function at the bottom catches it and works
 * out the position. Nesting depth is counted across kept and skipped values alike.
 */
#include "jsonrpc_client/jsonrpc_response.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "api/field_reader.hpp"

namespace tirnel::jsonrpc_client {
namespace {

using api::describe_value;

constexpr int kMaxDepth = 128;  // nesting beyond this is refused rather than recursed into

// Thrown inside the reader only and turned into an Error at its edge.
struct ReadFailure {
  std::string message;
  std::size_t index;  // the bytes before this one have been read
};

// One row of a record's table. The callback reads the value at the cursor and stores it through
// captured references, so a table must not outlive the record it fills.
struct TextField {
  std::string_view key;
  bool required;
  // Must consume exactly one value: the record loops look for a comma or closing bracket straight
  // after it.
  std::function<void()> read;
};

// Good for one pass over one text: neither the cursor nor the depth is reset, and a throw leaves
// both where they stood.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  JsonRpcResponse response() {
    JsonRpcResponse r;
    // The row order matters when the response arrives as an array, because elements are matched by
    // position. In an object the members may come in any order.
    std::array<TextField, 4> fields{{
        {"jsonrpc", true, [&] { r.jsonrpc = string_field(); }},
        {"id", true, [&] { r.id = string_field(); }},
        {"result", false, [&] {
           Json v = any_value();
           // A null result is left unset, so it ends up the same as a missing one.
           if (!v.is_null()) r.result = std::move(v);
         }},
        {"error", false, [&] {
           // The null has to be consumed here, or the record loop would meet it where it expects a
           // comma or a brace.
           if (null_next()) return;
           r.error = error_record();
         }},
    }};
    record("JsonRpcResponse", fields);
    skip_ws();
    // Whitespace may follow the record, but any other byte makes the whole text invalid.
    if (i_ < s_.size()) fail_at_peek("trailing characters");
    return r;
  }

  std::string where(std::size_t index) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format(" at line {} column {}", line, column);
  }

 private:
  JsonRpcError error_record() {
    JsonRpcError e;
    std::array<TextField, 2> fields{{
        {"code", true, [&] { e.code = i32_field(); }},
        {"message", true, [&] { e.message = string_field(); }},
    }};
    record("JsonRpcError", fields);
    return e;
  }

  // A record from an object (members in text order) or an array (fields in table order).
  void record(std::string_view name, std::span<TextField> fields) {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    if (peek() == '{') return record_object(fields);
    if (peek() == '[') return record_array(name, fields);
    wrong_type(api::expected_struct(name));
  }

  void record_object(std::span<TextField> fields) {
    enter();
    ++i_;
    // Indexed by table row, so its size must be at least that of the largest table passed in,
    // which is the response's four rows.
    std::array<bool, 4> seen{};
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        if (eof()) fail_here("EOF while parsing an object");
        if (peek() != '"') fail_at_peek("key must be a string");
        std::string key = string_value();
        std::size_t found = fields.size();
        for (std::size_t k = 0; k < fields.size(); ++k)
          if (fields[k].key == key) found = k;
        // Checked before the value is read, so the position reported is just after the second key.
        // Only keys in the table are checked; an unknown key may repeat.
        if (found < fields.size() && seen[found]) fail_here(api::duplicate_field(key));
        colon();
        if (found < fields.size()) {
          seen[found] = true;
          fields[found].read();
        } else {
          skip_value();  // an unknown member still has to be well-formed JSON
        }
        skip_ws();
        if (eof()) fail_here("EOF while parsing an object");
        if (peek() == '}') {
          ++i_;
          break;
        }
        if (peek() != ',') fail_at_peek("expected `,` or `}`");
        ++i_;
        skip_ws();
        // End of text is let through here and reported by the check at the top of the loop.
        if (!eof() && peek() == '}') fail_at_peek("trailing comma");
      }
    }
    // Missing fields are looked for only once the closing brace is read, so a syntax fault in the
    // object is reported ahead of them. The first missing row in table order is the one named.
    leave();
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (fields[k].required && !seen[k]) fail_here(api::missing_field(fields[k].key));
  }

  void record_array(std::string_view name, std::span<TextField> fields) {
    enter();
    ++i_;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // Every row needs an element here, even an optional one. A response of two elements fails
      // with length 2, while one whose last two elements are null is accepted.
      if (!next_element(k == 0)) {
        ++i_;  // the ']'
        fail_here(api::invalid_length(k, api::expected_struct_length(name, fields.size())));
      }
      fields[k].read();
    }
    std::size_t length = fields.size();
    // Surplus elements are read to the end instead of failing at the first, so that the message
    // can give the true length.
    while (next_element(false)) {
      skip_value();
      ++length;
    }
    ++i_;
    leave();
    if (length > fields.size()) fail_here(api::invalid_length(length, api::kFewerElements));
  }

  // Before element `first ? 0 : n`: true if one follows, false at the closing bracket.
  bool next_element(bool first) {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a list");
    // The bracket is left unread, and each caller steps over it.
    if (peek() == ']') return false;
    if (first) return true;
    if (peek() != ',') fail_at_peek("expected `,` or `]`");
    ++i_;
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    if (peek() == ']') fail_at_peek("trailing comma");
    return true;
  }

  std::string string_field() {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    if (peek() != '"') wrong_type("a string");
    return string_value();
  }

  std::int32_t i32_field() {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    if (peek() != '-' && !is_digit(peek())) wrong_type("i32");
    Json n = number_value();
    // Rejects anything written with a fraction or exponent, even 1.0 or 1e2, and also integers too
    // large for 64 bits, which arrive here as doubles.
    if (n.is_number_float()) fail_here(api::invalid_type(describe_value(n), "i32"));
    // Unsigned values are compared as unsigned, since a large one read as int64_t could turn
    // negative and slip under the upper limit. 2147483647 passes and 2147483648 is refused.
    if (n.is_number_unsigned() ? n.get<std::uint64_t>() > INT32_MAX
                               : (n.get<std::int64_t>() < INT32_MIN || n.get<std::int64_t>() > INT32_MAX))
      fail_here(api::invalid_value(describe_value(n), "i32"));
    return static_cast<std::int32_t>(n.get<std::int64_t>());
  }

  // Consumes a null and says so; leaves anything else unread.
  bool null_next() {
    skip_ws();
    // The first letter is enough to choose, as no other JSON value begins with n; a misspelt word
    // then fails while being read. At end of text the answer is false, and the next read reports
    // it.
    if (eof() || peek() != 'n') return false;
    any_value();
    return true;
  }

  // A value of the wrong kind where `expected` stands: scalars are read first so that the
  // message can show them; a list or an object is named without being read.
  [[noreturn]] void wrong_type(std::string_view expected) {
    if (peek() == '[') fail_here(api::invalid_type("sequence", expected));
    if (peek() == '{') fail_here(api::invalid_type("map", expected));
    // The caller must have skipped whitespace and ruled out end of text. If the scalar is itself
    // malformed, its syntax fault is thrown in place of the type fault.
    Json v = any_value();
    fail_here(api::invalid_type(describe_value(v), expected));
  }

  Json any_value() {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    switch (peek()) {
      case 'n': literal("null"); return nullptr;
      case 't': literal("true"); return true;
      case 'f': literal("false"); return false;
      case '"': return string_value();
      case '[': return array_value();
      case '{': return object_value();
      default:
        if (peek() == '-' || is_digit(peek())) return number_value();
        fail_at_peek("expected value");
    }
  }

  void literal(std::string_view word) {
    // The caller has already matched the first letter. What follows the word is not looked at
    // here: in "nullx" the x is left for the caller's next delimiter check.
    ++i_;
    for (char c : word.substr(1)) {
      if (eof()) fail_here("EOF while parsing a value");
      if (s_[i_++] != c) fail_here("expected ident");
    }
  }

  // A value that is read past, not kept: only its JSON grammar is checked. Its strings may hold
  // any bytes but control characters, and escapes need only be well-formed (a lone surrogate
  // passes), since nothing is written out from them.
  void skip_value() {
    skip_ws();
    if (eof()) fail_here("EOF while parsing a value");
    switch (peek()) {
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '"': return skip_string();
      case '[': {
        enter();
        ++i_;
        for (bool first = true; next_element(first); first = false) skip_value();
        ++i_;
        leave();
        return;
      }
      case '{': return skip_object();
      default:
        if (peek() == '-' || is_digit(peek())) {
          // Only the grammar counts here, so 1e999 passes when skipped although number_value would
          // refuse it.
          scan_number();
          return;
        }
        fail_at_peek("expected value");
    }
  }

  void skip_object() {
    enter();
    ++i_;
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
      leave();
      return;
    }
    for (;;) {
      if (eof()) fail_here("EOF while parsing an object");
      if (peek() != '"') fail_at_peek("key must be a string");
      skip_string();
      colon();
      skip_value();
      skip_ws();
      if (eof()) fail_here("EOF while parsing an object");
      if (peek() == '}') break;
      if (peek() != ',') fail_at_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (!eof() && peek() == '}') fail_at_peek("trailing comma");
    }
    ++i_;
    leave();
  }

  void skip_string() {
    ++i_;  // the opening quote
    for (;;) {
      if (eof()) fail_here("EOF while parsing a string");
      // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
      // taken for control characters.
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return;
      if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') continue;
      if (eof()) fail_here("EOF while parsing a string");
      switch (s_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': hex4(); break;
        default: fail_here("invalid escape");
      }
    }
  }

  Json array_value() {
    enter();
    ++i_;
    Json out = Json::array();
    for (bool first = true; next_element(first); first = false) out.push_back(any_value());
    ++i_;
    leave();
    return out;
  }

  Json object_value() {
    enter();
    ++i_;
    Json out = Json::object();
    skip_ws();
    if (!eof() && peek() == '}') {
      ++i_;
      leave();
      return out;
    }
    for (;;) {
      if (eof()) fail_here("EOF while parsing an object");
      if (peek() != '"') fail_at_peek("key must be a string");
      std::string key = string_value();
      colon();
      out[key] = any_value();  // a repeated key: the later value wins
      skip_ws();
      if (eof()) fail_here("EOF while parsing an object");
      if (peek() == '}') break;
      if (peek() != ',') fail_at_peek("expected `,` or `}`");
      ++i_;
      skip_ws();
      if (!eof() && peek() == '}') fail_at_peek("trailing comma");
    }
    ++i_;
    leave();
    return out;
  }

  void colon() {
    skip_ws();
    if (eof()) fail_here("EOF while parsing an object");
    if (peek() != ':') fail_at_peek("expected `:`");
    ++i_;
  }

  std::string string_value() {
    // The cursor must be on the quote. The text built is valid UTF-8, because each byte reaches it
    // as plain ASCII, through a decoded escape or through a checked sequence.
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (eof()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        utf8_sequence(c, out);
      }
    }
  }

  void escape(std::string& out) {
    if (eof()) fail_here("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail_here("invalid escape");
    }
    std::uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (eof() || s_[i_] != '\\') fail_here("unexpected end of hex escape");
      ++i_;
      if (eof() || s_[i_] != 'u') fail_here("unexpected end of hex escape");
      ++i_;
      std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(cp, out);
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail_here("EOF while parsing a string");
      char c = s_[i_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) fail_here("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  static void append_utf8(std::uint32_t cp, std::string& out) {
    // Expects a code point up to 0x10FFFF that is not a surrogate; both callers rule out the rest.
    // As an example, 0xE9 becomes the bytes 0xC3 0xA9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The bytes are not trusted to be UTF-8; what the reader keeps must be, since it is written
  // out again as JSON.
  void utf8_sequence(unsigned char lead, std::string& out) {
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start an overlong form, and
    // leads above 0xF4 would pass 0x10FFFF.
    int extra = lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : lead >= 0xF0 && lead <= 0xF4 ? 3 : -1;
    if (extra < 0) fail_here("invalid unicode code point");
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three following bytes.
    std::uint32_t cp = lead & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
      if (eof()) fail_here("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if ((c & 0xC0) != 0x80) fail_here("invalid unicode code point");
      // Advances only after the byte has proved to be a continuation, so a fault is placed before
      // the offending byte.
      ++i_;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    // The lead byte alone does not settle validity. E0 80 80 decodes to 0, below the minimum of
    // 0x800, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail_here("invalid unicode code point");
    append_utf8(cp, out);
  }

  struct NumberText {
    // A view into the reader's text, sign included.
    std::string_view text;
    bool negative = false;
    bool is_float = false;
  };

  // JSON's number grammar, read past.
  NumberText scan_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
      if (eof()) fail_here("EOF while parsing a value");
    }
    // Peeking is in bounds here: callers arrive with a byte at the cursor, and the branch above
    // checks again after the minus.
    if (!is_digit(peek())) fail_at_peek("invalid number");
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone, so 0 and 0.5 are numbers and 01 is not.
      if (!eof() && is_digit(peek())) fail_at_peek("invalid number");
    } else {
      while (!eof() && is_digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) fail_here("EOF while parsing a value");
      if (!is_digit(peek())) fail_at_peek("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) fail_here("EOF while parsing a value");
      if (!is_digit(peek())) fail_at_peek("invalid number");
      while (!eof() && is_digit(peek())) ++i_;
    }
    return {s_.substr(start, i_ - start), negative, is_float};
  }

  // Integers keep their kind (unsigned, negative) while they fit 64 bits.
  Json number_value() {
    const auto [text, negative, is_float] = scan_number();
    if (!is_float) {
      // from_chars does not take a minus sign for an unsigned type, so the magnitude is parsed
      // alone and the sign applied afterwards.
      const std::string_view digits = negative ? text.substr(1) : text;
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        if (!negative) return u;
        // The extra one admits -9223372036854775808: u is 2^63, 0 - u wraps to the same bits, and
        // the cast gives INT64_MIN. Anything lower falls through to a double.
        if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return static_cast<std::int64_t>(0 - u);
      }
    }
    // Reached by floats and by integers that do not fit. 18446744073709551616, one past the
    // unsigned range, becomes a double and loses its integer kind.
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(text)) fail_here("number out of range");
      // A number too small for a double becomes zero with its sign kept, so -1e-400 reads as -0.0,
      // while 1e400 is an error.
      d = negative ? -0.0 : 0.0;  // underflow
    }
    return d;
  }

  // from_chars says "out of range" for overflow and underflow alike. They differ in the power of
  // ten of the first significant digit: positive for an overflow, far below zero for an underflow.
  static bool overflows(std::string_view text) {
    // Meaningful only for text that from_chars has already found out of range; the sign of the
    // estimate is then enough. 0.001e400 gives -3 + 400 = 397, an overflow, and 123e-400 gives 2 -
    // 400 = -398, an underflow.
    std::size_t k = text.front() == '-' ? 1 : 0;
    long power = 0;
    long integral = 0;  // integer digits from the first non-zero one
    for (; k < text.size() && is_digit(text[k]); ++k)
      if (integral > 0 || text[k] != '0') ++integral;
    if (integral > 0) {
      power = integral - 1;
    } else if (k < text.size() && text[k] == '.') {
      long zeros = 0;
      for (++k; k < text.size() && text[k] == '0'; ++k) ++zeros;
      // With no non-zero integer digit, the power comes from the zeros after the point: 0.001 has
      // two, giving -3.
      power = -(zeros + 1);
    }
    while (k < text.size() && text[k] != 'e' && text[k] != 'E') ++k;
    if (k < text.size()) {
      std::string_view e = text.substr(k + 1);
      const bool negative = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
      long v = 0;
      // Capping at every digit also keeps v * 10 from overflowing long, however many digits the
      // exponent has.
      for (char c : e) v = std::min<long>(v * 10 + (c - '0'), 1'000'000);  // far beyond any double
      power += negative ? -v : v;
    }
    return power > 0;
  }

  void enter() {
    // Level 128 is accepted and 129 fails, with the outermost record counting as 1. Each
    // successful enter needs a leave on the normal path, or sibling values would use up the limit.
    if (++depth_ > kMaxDepth) fail_here("recursion limit exceeded");
  }
  void leave() { --depth_; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eof() const { return i_ >= s_.size(); }
  // Does no bounds check, so eof() must have been ruled out first.
  char peek() const { return s_[i_]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A fault found after reading up to here, and one found in the byte about to be read.
  [[noreturn]] void fail_here(std::string message) const { throw ReadFailure{std::move(message), i_}; }
  [[noreturn]] void fail_at_peek(std::string message) const {
    // Counts the offending byte as read, so the column points at it, counting from 1. The clamp
    // keeps the index within the text.
    throw ReadFailure{std::move(message), std::min(i_ + 1, s_.size())};
  }

  // Not owned: the text must stay alive for as long as the reader does.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<JsonRpcResponse> parse_jsonrpc_response(std::string_view body) {
  // Declared outside the try block because the handler still needs the text to turn the index into
  // a position. Only ReadFailure is caught; other exceptions, such as a failed allocation, pass
  // through to the caller.
  TextReader reader(body);
  try {
    return reader.response();
  } catch (const ReadFailure& f) {
    return fail(f.message + reader.where(f.index));
  }
}

}  // namespace tirnel::jsonrpc_client
