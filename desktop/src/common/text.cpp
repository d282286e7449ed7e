/*
 * Both functions decode into ICU's UTF-16 string and encode back; the decoding puts U+FFFD in
 * place of malformed input.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tirnel {

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace tirnel
