#include "http_proxy/request_head.hpp"

#include <gtest/gtest.h>

namespace tirnel::http_proxy {
namespace {

using Parts = std::vector<std::string_view>;

TEST(RequestHead, ConnectTargets) {
  struct Case {
    std::string_view target;
    Target want;
  } cases[] = {
      {"example.com:443", {"example.com", 443}},
      {"example.com", {"example.com", 443}},         // no colon
      {"example.com:8443", {"example.com", 8443}},
      {"example.com:+8080", {"example.com", 8080}},  // one plus sign is allowed
      {"example.com:++80", {"example.com", 443}},
      {"example.com:-80", {"example.com", 443}},
      {"example.com:abc", {"example.com", 443}},
      {"example.com:", {"example.com", 443}},
      {"example.com:70000", {"example.com", 443}},
      {"example.com:65535", {"example.com", 65535}},
      {"example.com:0", {"example.com", 0}},
      {"example.com:65536", {"example.com", 443}},
      {"example.com:99999999999999999999", {"example.com", 443}},
      {"example.com:+", {"example.com", 443}},
      {"a:b:8080", {"a:b", 8080}},                   // the last colon splits
      {"[::1]:8443", {"[::1]", 8443}},               // brackets stay
      {"[::1]", {"[:", 443}},                       // without a port the last colon still splits
      {":443", {"", 443}},
      {"1.2.3.4:80", {"1.2.3.4", 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.target, 443), c.want) << c.target;
}

TEST(RequestHead, HostLines) {
  struct Case {
    std::string_view text;
    std::optional<Target> want;
  } cases[] = {
      {"GET http://a/ HTTP/1.1\r\nHost: example.com\r\n\r\n", Target{"example.com", 80}},
      {"GET / HTTP/1.1\r\nHOST: Example.COM:8080\r\n\r\n", Target{"Example.COM", 8080}},
      {"GET / HTTP/1.1\r\nhOsT:\texample.com:81  \r\n\r\n", Target{"example.com", 81}},
      {"GET / HTTP/1.1\nHost:example.com:x\n\n", Target{"example.com", 80}},
      {"GET / HTTP/1.1\r\nHost :example.com\r\n\r\n", std::nullopt},  // a space before the colon
      {"GET / HTTP/1.1\r\nX-Host: example.com\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", Target{"", 80}},
      {"GET / HTTP/1.1\r\nHost:   \r\n\r\n", Target{"", 80}},
      // The first Host line wins, and the search runs past the head's end.
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Target{"a", 80}},
      {"POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\nhost: b", Target{"b", 80}},
      {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_host_line(c.text), c.want) << c.text;
}

TEST(RequestHead, RequestLines) {
  struct Case {
    std::string_view line;
    Parts want;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1", {"CONNECT", "example.com:443", "HTTP/1.1"}},
      {"  GET   /  HTTP/1.1  ", {"GET", "/", "HTTP/1.1"}},
      {"GET\t/\x0b" "HTTP/1.1", {"GET", "/", "HTTP/1.1"}},
      {"GET\u3000/\u00a0HTTP/1.1", {"GET", "/", "HTTP/1.1"}},     // ideographic space, no-break space
      {"GET\u2028/\u200aHTTP/1.1", {"GET", "/", "HTTP/1.1"}},
      {"GET\u200b/ HTTP/1.1", {"GET\u200b/", "HTTP/1.1"}},       // zero-width space is not white space
      {"CONNECT example.com:443", {"CONNECT", "example.com:443"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.line), c.want) << c.line;
}

TEST(RequestHead, LinesAndTrimming) {
  EXPECT_EQ(split_lines("a\r\nb\nc\r\r\n\r\nd"), (Parts{"a", "b", "c\r", "", "d"}));
  EXPECT_EQ(split_lines("a\n"), (Parts{"a"}));
  EXPECT_EQ(split_lines("\n"), (Parts{""}));
  EXPECT_EQ(split_lines("a\r"), (Parts{"a\r"}));  // a carriage return only goes with a line feed
  EXPECT_EQ(trim_whitespace(" \t\u3000x y\u00a0 "), "x y");
  EXPECT_EQ(trim_whitespace("\u3000"), "");
}

TEST(RequestHead, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xff", "\uFFFD"},
      {"a\xc3(b", "a\uFFFD(b"},
      {"\xe2\x82\xac", "\u20AC"},
      {"\xe2\x82", "\uFFFD"},             // a cut-off sequence is one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogates are not text
      {"\xf0\x9f\x98\x80", "\U0001F600"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},       // overlong
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
  // A replaced byte cannot pass for white space: 0xA0 alone is not a no-break space.
  EXPECT_EQ(split_whitespace(lossy_utf8("GET\xa0/ HTTP/1.1")).size(), 2u);
}

TEST(RequestHead, HeadEnd) {
  EXPECT_EQ(head_end("CONNECT a:1 HTTP/1.1\r\n\r\nDATA"), 24u);
  EXPECT_EQ(head_end("CONNECT a:1 HTTP/1.1\n\nDATA"), 22u);
  EXPECT_EQ(head_end("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n\r\n"), 33u);
  EXPECT_EQ(head_end("CONNECT a:1 HTTP/1.1\r\nHost: a\r\n"), std::nullopt);
}

}  // namespace
}  // namespace tirnel::http_proxy
