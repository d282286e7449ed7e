/*
 * Turns level names into thresholds and writes finished messages as timestamped lines. Each line
 * is built in full before the mutex is taken, so the lock covers just the write and the flush.
 */
#include "logger/logger.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace tovan::logger {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

Level parseLevel(std::string_view name) {
  std::string upper(name);
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which
  // the bytes of non-ASCII text can be where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal})
    if (upper == levelName(l)) return l;
  return Level::Info;
}

Logger::Logger(std::string_view name, std::FILE* out) : level_(parseLevel(name)), out_(out) {}

void Logger::write(Level level, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[24], stamp[24];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S", &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = fmt::format("{} [{}] [{}] {}", prefix, stamp, levelName(level), message);
  // A message that brings its own newline gets no second one, so "a" and "a\n" both end up as one
  // line.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace tovan::logger
