#pragma once
// The client's progress and failure lines on standard output and standard error, each written
// whole. Tests swap in a sink to read what a step printed, per stream.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tirnel::console {

enum class Stream { out, err };

// Receives one line without its line end.
using Sink = std::function<void(Stream, std::string_view)>;

void print_line(Stream stream, std::string_view line);

template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
  print_line(Stream::out, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
  print_line(Stream::err, fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the destination of every line; an empty sink restores the standard streams.
// Returns the previous sink.
Sink set_sink(Sink sink);

}  // namespace tirnel::console

namespace tirnel {

// Where a component's progress lines go, one line per call (the line break is added by the
// destination): by default the shared console above, or a test's collector.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  static Console standard() {
    return {[](std::string_view line) { console::print_line(console::Stream::out, line); },
            [](std::string_view line) { console::print_line(console::Stream::err, line); }};
  }
};

}  // namespace tirnel
