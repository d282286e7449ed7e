/*
 * Checks the proxy reader end to end: the test writes values straight into a registry store, and
 * the reader gets them back by running the `reg` tool as a separate process. The two meet only
 * through the store path in the environment variable, which the tool inherits, so it must be set
 * before each read.
 */
#include "platform/system_proxy_reader.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/command_runner.hpp"
#include "platform/registry_store.hpp"
#include "test_util.hpp"

namespace tirnel::platform {
namespace {

TEST(SystemProxyReader, ReadsTheInternetSettingsThroughReg) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> enable, server;
    std::optional<SystemProxySettings> want;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt},
      {"on", RegistryValue::dword(1), RegistryValue::sz("proxy.corp:3128"), SystemProxySettings{true, "proxy.corp:3128"}},
      {"off", RegistryValue::dword(0), RegistryValue::sz("proxy.corp:3128"), SystemProxySettings{false, "proxy.corp:3128"}},
      {"on without a server", RegistryValue::dword(1), std::nullopt, SystemProxySettings{true, ""}},
      {"empty server", RegistryValue::dword(1), RegistryValue::sz(""), SystemProxySettings{true, ""}},
      {"per scheme", RegistryValue::dword(1), RegistryValue::sz("http=h:80;https=s:443"), SystemProxySettings{true, "http=h:80;https=s:443"}},
  };
  auto runner = std::make_shared<SystemCommandRunner>(std::vector<std::filesystem::path>{TOOLS_DIR});
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's values out of the next.
    tirnel::testing::TempDir dir;
    RegistryStore store(dir.path() / "registry.json");
    ::setenv(kRegistryStoreEnv, store.path().c_str(), 1);
    if (c.enable) {
      ASSERT_TRUE(store.set("ProxyEnable", *c.enable));
    }
    if (c.server) {
      ASSERT_TRUE(store.set("ProxyServer", *c.server));
    }
    auto got = make_system_proxy_reader(runner)->read();
    // This has to stop the test on a mismatch, because the checks below dereference the wanted
    // settings whenever a result came back.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->enabled, c.want->enabled) << c.what;
      EXPECT_EQ(got->server, c.want->server) << c.what;
    }
  }
  // A read of a store that was never written creates nothing.
  tirnel::testing::TempDir dir;
  ::setenv(kRegistryStoreEnv, (dir.path() / "state" / "registry.json").c_str(), 1);
  EXPECT_FALSE(make_system_proxy_reader(runner)->read());
  // The missing directory also proves that no lock file was made, since that would lie inside it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state"));
  ::unsetenv(kRegistryStoreEnv);
  // An empty directory is the runner's only path here, so there is no `reg` to run and the reader
  // must give none.
  tirnel::testing::TempDir no_tools;
  EXPECT_FALSE(make_system_proxy_reader(std::make_shared<SystemCommandRunner>(std::vector<std::filesystem::path>{no_tools.path()}))->read());
}

}  // namespace
}  // namespace tirnel::platform
