// A stand-in for the tunnel core in the process manager's tests. TIRNEL_FAKE_CORE, inherited
// from the test, picks what it does:
//   run (default)  record itself, then wait to be ended
//   exit           end at once with code 3
//   flood          write 16 MiB to standard output and error, then record itself and wait
//   hold-port      listen on 127.0.0.1:$TIRNEL_FAKE_CORE_PORT, then record itself and wait
// "Record" writes {"args": [...], "config": <the -config file's text>, "pid": n} to
// $TIRNEL_FAKE_CORE_RECORD, whole (through a rename). It ends by itself after two minutes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(int argc, char** argv) {
  std::string path = env("TIRNEL_FAKE_CORE_RECORD");
  if (path.empty()) return;
  nlohmann::json doc;
  doc["args"] = std::vector<std::string>(argv + 1, argv + argc);
  doc["pid"] = ::getpid();
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    doc["config"] = text.str();
  }
  std::string tmp = path + ".part";
  std::ofstream(tmp, std::ios::binary) << doc.dump();
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env("TIRNEL_FAKE_CORE");
  if (mode == "exit") return 3;
  int listener = -1;
  if (mode == "flood") {
    std::string block(64 * 1024, 'x');
    for (int i = 0; i < 256; ++i) {
      if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 4;
      if (std::fwrite(block.data(), 1, block.size(), stderr) != block.size()) return 4;
    }
    std::fflush(stdout);
  } else if (mode == "hold-port") {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(env("TIRNEL_FAKE_CORE_PORT").c_str())));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) return 5;
  }
  record(argc, argv);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}
