/*
 * Picks one value's data out of the text that `reg query` prints, going line by line and splitting
 * at blanks, and recognises the text of a DWORD of one.
 */
#include "platform/registry_query.hpp"

#include <vector>

#include "common/text.hpp"

namespace tirnel::platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // Trailing blanks lead to one more round with nothing in it; this check keeps that empty field
    // out.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> find_reg_value_data(std::string_view output, std::string_view value_name) {
  // The views below all point into this copy, so it has to outlive the loop; the data is returned
  // as a string of its own.
  const std::string text = valid_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(value_name) == std::string_view::npos) continue;
    auto fields = fields_of(line);
    if (fields.size() < 3) continue;
    std::string data;
    // For `ProxyServer REG_SZ a  b` the fields from index 2 on are `a` and `b`, giving `a b`.
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (i > 2) data += ' ';
      data += fields[i];
    }
    return data;
  }
  return std::nullopt;
}

bool is_reg_dword_one(std::string_view data) {
  while (!data.empty() && is_blank(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_blank(data.back())) data.remove_suffix(1);
  return data == "0x1";
}

}  // namespace tirnel::platform
