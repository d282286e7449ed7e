// The HTTP converter's reading of a proxy client's first bytes: the head's end, the request line's
// parts, a CONNECT target and the Host line.
#include <string_view>

#include "fuzz_check.hpp"
#include "http_proxy/request_head.hpp"

using namespace tirnel::http_proxy;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto end = head_end(bytes)) require(*end <= size, "head end inside the bytes");
  std::string text = lossy_utf8(bytes);
  for (std::string_view line : split_lines(text)) {
    auto parts = split_whitespace(line);
    for (auto part : parts) require(!part.empty(), "no empty part");
    (void)trim_whitespace(line);
    if (parts.size() >= 2) {
      auto target = split_host_port(parts[1], 443);
      require(target.host.size() <= parts[1].size(), "host inside the target");
      (void)parse_port(parts[1]);
    }
  }
  if (auto host = find_host_line(text)) require(host->host.size() <= text.size(), "host inside the text");
  return 0;
}
