#pragma once
// Unicode text helpers on UTF-8 strings.
#include <string>
#include <string_view>

namespace tirnel {

// Every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The full Unicode lower-case mapping (so one character may become several).
std::string to_lower_unicode(std::string_view text);

}  // namespace tirnel
