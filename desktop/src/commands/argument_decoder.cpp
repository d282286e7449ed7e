/*
 * Looks up one argument by key and hands it to the field reader for its type. A missing key and a
 * reader's error both go through the same wrapper, so each failure names the key and the command.
 */
#include "commands/argument_decoder.hpp"

namespace tirnel::commands {
namespace {

const Json* find_key(const Json& args, std::string_view key) {
  // Arguments that are not an object count as having no keys, so a required key is then reported
  // as missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<std::string> decode_text(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = find_key(args, key);
  if (!value) return fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  auto r = api::Reader<std::string>::read(*value);
  if (!r) return fail(invalid_args(key, command, r.error().message()));
  return r;
}

Result<std::optional<std::string>> decode_optional_text(const Json& args, std::string_view key,
                                                        std::string_view command) {
  const Json* value = find_key(args, key);
  // Absence ends here as an empty optional; a null that is present goes on to the reader.
  if (!value) return std::optional<std::string>{};
  auto r = api::Reader<std::optional<std::string>>::read(*value);
  if (!r) return fail(invalid_args(key, command, r.error().message()));
  return r;
}

}  // namespace tirnel::commands
