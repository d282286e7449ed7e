// The core's configuration file, and the "fakedns" text it keeps for later. The file is a memfd
// reached through /proc, so no disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "config/config.hpp"
#include "fuzz_support.hpp"

using namespace tovan;

namespace {

const std::string& configPath() {
  static const std::string path = [] {
    int fd = memfd_create("config.json", 0);
    fuzz::require(fd >= 0, "memfd_create");
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = configPath();
  int fd = std::stoi(path.substr(path.rfind('/') + 1));
  fuzz::require(ftruncate(fd, 0) == 0, "ftruncate");
  fuzz::require(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");

  config::Config cfg;
  if (auto r = config::loadFromFile(path, cfg)) {
    (void)config::ParseFakeDNSConfig(cfg.Client.FakeDNS);
  }
  (void)config::ParseFakeDNSConfig(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
