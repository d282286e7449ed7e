/*
 * Reads the proxy settings by running `reg query` once per value and parsing what it prints. The
 * enabling flag is asked for first and decides whether there is a result at all; the server is
 * queried only after that and falls back to an empty text.
 */
#include "platform/system_proxy_reader.hpp"

#include "platform/command_runner.hpp"
#include "platform/process.hpp"
#include "platform/registry_query.hpp"

namespace tirnel::platform {
namespace {

class RegSystemProxyReader final : public SystemProxyReader {
 public:
  explicit RegSystemProxyReader(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  std::optional<SystemProxySettings> read() const override {
    auto enable = query("ProxyEnable");
    if (!enable) return std::nullopt;
    return SystemProxySettings{is_reg_dword_one(*enable), query("ProxyServer").value_or("")};
  }

 private:
  std::optional<std::string> query(const char* name) const {
    auto r = runner_->run("reg", {"query", std::string(kInternetSettingsKey), "/v", name}, kCreateNoWindow);
    // A command that could not be run and one that reported an error, such as a value that is not
    // there, both count as unreadable.
    if (!r || r->exit_code != 0) return std::nullopt;
    return find_reg_value_data(r->out, name);
  }

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::unique_ptr<SystemProxyReader> make_system_proxy_reader(std::shared_ptr<CommandRunner> runner) {
  return std::make_unique<RegSystemProxyReader>(runner ? std::move(runner) : system_command_runner());
}

}  // namespace tirnel::platform
