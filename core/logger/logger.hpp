#pragma once
// The core's one levelled logger: each line is written whole, so concurrent tasks never interleave.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovan::logger {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

std::string_view levelName(Level level);
// Upper-cases the name; anything unknown, the empty name included, is INFO.
Level parseLevel(std::string_view name);

class Logger {
 public:
  explicit Logger(std::string_view levelName, std::FILE* out = stdout);

  Level level() const { return level_; }
  bool enabled(Level level) const { return level >= level_; }

  // The level check comes before formatting, so lines below the threshold cost nothing.
  template <class... A> void debug(fmt::format_string<A...> f, A&&... a) { log(Level::Debug, f, std::forward<A>(a)...); }
  template <class... A> void info(fmt::format_string<A...> f, A&&... a) { log(Level::Info, f, std::forward<A>(a)...); }
  template <class... A> void warn(fmt::format_string<A...> f, A&&... a) { log(Level::Warn, f, std::forward<A>(a)...); }
  template <class... A> void error(fmt::format_string<A...> f, A&&... a) { log(Level::Error, f, std::forward<A>(a)...); }
  template <class... A> void fatal(fmt::format_string<A...> f, A&&... a) { log(Level::Fatal, f, std::forward<A>(a)...); }

  template <class... A>
  void log(Level level, fmt::format_string<A...> f, A&&... a) {
    if (!enabled(level)) return;
    write(level, fmt::format(f, std::forward<A>(a)...));
  }

  void write(Level level, std::string_view message);

 private:
  Level level_;
  std::FILE* out_;
  std::mutex mu_;
};

}  // namespace tovan::logger
