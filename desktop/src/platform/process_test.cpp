/*
 * Starts real programs from fixed system paths to check how a child process is spawned, polled,
 * terminated and waited for. It then checks that resource paths resolve beneath an absolute base
 * directory and are refused otherwise. The process tests need `/bin/sleep` and `/bin/true` to
 * exist on the machine.
 */
#include "platform/process.hpp"

#include "platform/app_handle.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tirnel::platform {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsUntilTerminatedAndThenCountsAsEnded) {
  auto child = ChildProcess::spawn("/bin/sleep", {"30"}, {kCreateNoWindow, true});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->creation_flags(), kCreateNoWindow);
  EXPECT_TRUE(child->running());
  bool listed = false;
  // Id and name must match on the same entry. The name is the bare program name, without the
  // directory given to spawn.
  for (const auto& p : list_processes()) listed |= p.pid == child->pid() && p.name == "sleep";
  EXPECT_TRUE(listed);

  ASSERT_TRUE(child->terminate());
  child->wait();
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(child->terminate());  // an ended child counts as terminated
  child->wait();                    // and a second wait returns at once
}

TEST(ChildProcess, AChildThatEndedByItselfIsNotRunning) {
  auto child = ChildProcess::spawn("/bin/true", {});
  ASSERT_TRUE(child);
  // The poll gives up after 500 rounds of 10 ms, about five seconds, so a child that never ends
  // fails the check below instead of hanging the test.
  for (int i = 0; i < 500 && child->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(child->terminate());
}

TEST(ChildProcess, AMissingProgramGivesTheSystemsText) {
  auto child = ChildProcess::spawn("/nonexistent/tovan", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "No such file or directory");
}

TEST(ResourceDir, IsTheDirectoryOfTheRunningExecutable) {
  EXPECT_TRUE(std::filesystem::exists(resource_dir() / "desktop_platform_test"));
}

TEST(AppHandle, ResolvesUnderTheResourceDirectoryOnly) {
  AppHandle app("/opt/tirnel");
  EXPECT_EQ(*app.resolve_resource("resources/bin/tovan-client-windows"), "/opt/tirnel/resources/bin/tovan-client-windows");
  // The leading dot, the doubled slash and the trailing slash all vanish from the result.
  EXPECT_EQ(*app.resolve_resource("./resources//bin/"), "/opt/tirnel/resources/bin");
  EXPECT_FALSE(app.resolve_resource("resources/../../etc/passwd"));
  EXPECT_FALSE(AppHandle("").resolve_resource("resources/bin"));
  EXPECT_FALSE(AppHandle("relative").resolve_resource("resources/bin"));
}

}  // namespace
}  // namespace tirnel::platform
