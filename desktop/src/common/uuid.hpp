#pragma once
#include <string>

#include "common/error.hpp"

namespace tirnel {

// A random UUID of version 4 in its 36-character lower-case text form, from the OS's
// cryptographic random source (fails only if that source does).
Result<std::string> new_uuid_v4();

}  // namespace tirnel
