#pragma once
// Reading what a proxy client sent in its first read: the request line, a CONNECT target and
// the Host line. Nothing here waits for more bytes than the one read brought.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirnel::http_proxy {

struct Target {
  std::string host;  // passed on as written: brackets, case and all
  std::uint16_t port = 0;
  friend bool operator==(const Target&, const Target&) = default;
};

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Lines end at a line feed; one carriage return before it goes with it.
std::vector<std::string_view> split_lines(std::string_view text);

// The parts of a line between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view line);

std::string_view trim_whitespace(std::string_view text);

// A decimal port 0-65535 with at most one leading '+'; anything else is none.
std::optional<std::uint16_t> parse_port(std::string_view text);

// "host:port" split at the last colon; a port that does not read gives `default_port`.
Target split_host_port(std::string_view text, std::uint16_t default_port);

// The first line whose start is "host:" in any case (the whole text is searched, the head's
// end is no stop), its value trimmed; none when there is no such line.
std::optional<Target> find_host_line(std::string_view text);

// Where the request head ends (the offset just past the empty line), or none when the text
// holds no complete head.
std::optional<std::size_t> head_end(std::string_view bytes);

}  // namespace tirnel::http_proxy
