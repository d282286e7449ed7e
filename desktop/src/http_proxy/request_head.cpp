/*
 * Turns the raw bytes of a request into text, lines, words and a host with its port. lossy_utf8
 * comes first, because the white-space functions decode UTF-8; find_host_line then combines
 * split_lines, trim_whitespace and split_host_port, which relies on parse_port. The functions hold
 * no state, and the ones returning views point into the caller's buffer, which must outlive them.
 * head_end works on the raw bytes instead, so its offset fits the data as received.
 */
#include "http_proxy/request_head.hpp"

#include <charconv>

namespace tirnel::http_proxy {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its longest
// valid-looking prefix negated (at least -1), which is replaced as one unit.
int sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  int need;
  // These bounds apply to the second byte only. Narrowing them after E0, ED, F0 and F4 shuts out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    unsigned char x = b(i);
    // The offending byte is not counted, so it is examined again as a new start: E2 82 41 gives
    // -2, which becomes one replacement followed by "A".
    if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return -i;
  }
  return need + 1;
}

// The code point of the valid sequence at the start of `s`, `len` bytes long.
char32_t decode(std::string_view s, int len) {
  // The cast through unsigned char prevents sign extension. For C2 A0 the result is (2 << 6) |
  // 0x20 = 0xA0, a no-break space.
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character at the start of valid UTF-8 `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  int len = sequence_length(s);
  if (len <= 0) return 0;
  return is_white_space(decode(s, len)) ? static_cast<std::size_t>(len) : 0;
}

// Returns 1 for an invalid byte, so a scan moves forward on malformed input too.
std::size_t char_length(std::string_view s) {
  int len = sequence_length(s);
  return len > 0 ? static_cast<std::size_t>(len) : 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    int len = sequence_length(bytes);
    if (len > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(len)));
      bytes.remove_prefix(static_cast<std::size_t>(len));
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-len));
    }
  }
  return text;
}

// A final newline adds no empty line, and a \r is dropped only in front of \n: "a\r\nb\r" gives
// "a" and "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> parts;
  // start is npos while between words, so runs of white space and blanks at either end produce no
  // empty parts.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t ws = white_space_at(line.substr(i));
    if (ws > 0) {
      if (start != std::string_view::npos) parts.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      i += char_length(line.substr(i));
    }
  }
  if (start != std::string_view::npos) parts.push_back(line.substr(start));
  return parts;
}

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t ws = white_space_at(text);
    if (ws == 0) break;
    text.remove_prefix(ws);
  }
  // From the end: find the start of the last character by skipping continuation bytes.
  while (!text.empty()) {
    // Steps back at most to the fourth byte from the end, the longest UTF-8 sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::string_view last = text.substr(start);
    // The trailing bytes must form exactly one white-space character; a broken sequence yields 0
    // and ends the trimming.
    if (white_space_at(last) != last.size()) break;
    text.remove_suffix(last.size());
  }
  return text;
}

// Takes decimal digits after at most one plus sign: "+8080" gives 8080, while "70000", "-1" and an
// empty text give nothing. Digits too many for unsigned are caught through ec.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Target split_host_port(std::string_view text, std::uint16_t default_port) {
  // The last colon separates the port, so "::1:443" gives host "::1" and port 443. An unusable
  // port is replaced by the default and the host is kept.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), default_port};
  return {std::string(text.substr(0, colon)), parse_port(text.substr(colon + 1)).value_or(default_port)};
}

std::optional<Target> find_host_line(std::string_view text) {
  for (auto line : split_lines(text)) {
    if (line.size() < 5) continue;
    bool match = true;
    for (std::size_t i = 0; i < 5 && match; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == "host:"[i];
    }
    // The first match wins. An empty value still returns a Target, with an empty host, so callers
    // must check for that as well as for nullopt.
    if (match) return split_host_port(trim_whitespace(line.substr(5)), 80);
  }
  return std::nullopt;
}

// Returns the offset just past the blank line, whether lines end in \n or \r\n: for "A\r\n\r\nB"
// that is 5, the index of B. Without a blank line after a line end there is no result.
std::optional<std::size_t> head_end(std::string_view bytes) {
  for (std::size_t pos = 0; (pos = bytes.find('\n', pos)) != std::string_view::npos; ++pos) {
    std::size_t next = pos + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
  }
  return std::nullopt;
}

}  // namespace tirnel::http_proxy
