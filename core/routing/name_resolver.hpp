#pragma once
// How the router asks for a name's addresses: the core's shared lookup by default, a table in
// tests, so no test resolves a real name.
#include "base/name_lookup.hpp"

namespace tovan::routing {

using NameResolver = NameLookup;

}  // namespace tovan::routing
