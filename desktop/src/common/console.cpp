/*
 * Writes each line to the installed sink or, with none, to a standard stream, under one mutex that
 * also covers swapping the sink.
 */
#include "common/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tirnel::console {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
Sink& current_sink() {
  static Sink sink;
  return sink;
}

}  // namespace

void print_line(Stream stream, std::string_view line) {
  std::lock_guard lock(sink_mutex());
  if (auto& sink = current_sink()) {
    // The mutex is still held here, so a sink must not print or call set_sink itself.
    sink(stream, line);
    return;
  }
  std::FILE* f = stream == Stream::out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace tirnel::console
