#pragma once
// Results as compact JSON text: nlohmann's objects keep their keys in ascending byte order, so
// every object of the text does.
#include <string>

#include <nlohmann/json.hpp>

namespace tirnel::commands {

inline std::string json_text(const nlohmann::json& value) {
  // Replacing bad UTF-8 rather than throwing: a result is never lost to one odd byte.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tirnel::commands
