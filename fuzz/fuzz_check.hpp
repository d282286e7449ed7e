#pragma once
// A fuzz target's own checks: an invariant that does not hold is a crash libFuzzer reports.
#include <cstdio>
#include <cstdlib>

namespace fuzzing {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzzing
