/*
 * Runs a logger against an in-memory stream and checks which levels pass each threshold and the
 * exact shape of a line.
 */
#include "logger/logger.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tovan::logger {
namespace {

std::string capture(std::string_view level, void (*emit)(Logger&)) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  {
    Logger log(level, mem);
    emit(log);
  }
  // The stream must be closed before buf and len are read, since open_memstream updates them on
  // flush or close. The buffer then belongs to the caller, hence the free after the copy.
  std::fclose(mem);
  std::string out(buf, len);
  free(buf);
  return out;
}

void emitAll(Logger& log) {
  log.debug("d {}", 1);
  log.info("i {}", 2);
  log.warn("w {}", 3);
  log.error("e {}", 4);
}

TEST(Logger, ThresholdByName) {
  struct Case { const char* level; const char* expect; } cases[] = {
      {"warn", "we"}, {"WARN", "we"}, {"trace", "iwe"}, {"", "iwe"}, {"debug", "diwe"}, {"Error", "e"}, {"fatal", ""},
  };
  for (auto& c : cases) {
    std::string out = capture(c.level, emitAll), got;
    // The pattern "] w " needs the bracket that closes the level name, so letters inside names do
    // not count. Threshold "warn" therefore collects "we".
    for (char k : std::string("diwe"))
      if (out.find(fmt::format("] {} ", k)) != std::string::npos) got += k;
    EXPECT_EQ(got, c.expect) << "level " << c.level;
  }
}

TEST(Logger, LineFormat) {
  std::string out = capture("debug", [](Logger& log) {
    log.info("SOCKS5 服务器启动在端口 {}", 5080);
    log.warn("ends with newline\n");
  });
  // The back-references make both timestamps show the same moment.
  std::regex line(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}:\d{2}:\d{2}) \[\1-\2-\3 \4\] \[(INFO|WARN)\] [^\n]*\n)");
  std::string rest = out;
  int lines = 0;
  // Each match must start where the last one ended, so stray text stops the loop and stays in
  // rest.
  for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous); rest = m.suffix()) ++lines;
  EXPECT_EQ(lines, 2) << out;
  EXPECT_TRUE(rest.empty()) << out;
  EXPECT_NE(out.find("[INFO] SOCKS5 服务器启动在端口 5080\n"), std::string::npos);
  EXPECT_NE(out.find("[WARN] ends with newline\n"), std::string::npos);
  EXPECT_EQ(out.find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace tovan::logger
