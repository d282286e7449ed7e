#pragma once
// Where the desktop client's progress lines go: standard output and standard error, or a test's
// collector. Each call is one line; the line break is added here.
#include <cstdio>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace tirnel {

struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  static Console standard() {
    return {[](std::string_view line) { print_line(stdout, line); },
            [](std::string_view line) { print_line(stderr, line); }};
  }

 private:
  static void print_line(std::FILE* to, std::string_view line) {
    fmt::print(to, "{}\n", line);
    std::fflush(to);
  }
};

}  // namespace tirnel
