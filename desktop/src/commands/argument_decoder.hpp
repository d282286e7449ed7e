#pragma once
// Reading a command's arguments by key from the call's argument object. Every failure is one
// text: "invalid args `<key>` for command `<command>`: <reason>".
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/field_reader.hpp"
#include "common/error.hpp"

namespace tirnel::commands {

using Json = nlohmann::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// A required text: the key must be there and hold a string.
Result<std::string> decode_text(const Json& args, std::string_view key, std::string_view command);

// An optional text: absent and null are none, any string (the empty one too) a value.
Result<std::optional<std::string>> decode_optional_text(const Json& args, std::string_view key,
                                                        std::string_view command);

// A record: required, read by `read` (object by key or array by position).
template <class R>
Result<R> decode_record(const Json& args, std::string_view key, std::string_view command,
                        Result<R> (*read)(const Json&)) {
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) value = &*it;
  }
  if (!value) return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  auto r = read(*value);
  if (!r) return fail(invalid_args(key, command, r.error().message()));
  return r;
}

}  // namespace tirnel::commands
