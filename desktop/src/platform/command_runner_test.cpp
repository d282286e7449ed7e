/*
 * Runs real shell commands through SystemCommandRunner, with a temporary directory as its whole
 * search path, to check output capture, argument passing, the lookup and exit codes.
 */
#include "platform/command_runner.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace tirnel::platform {
namespace {

using tirnel::testing::TempDir;

class CommandRunnerTest : public ::testing::Test {
 protected:
  CommandRunnerTest() : runner_({dir_.path()}) {
    // The shell is reachable only through this link, so each test finds "sh" by the search path.
    std::filesystem::create_symlink("/bin/sh", dir_.path() / "sh");
    std::filesystem::create_directory(dir_.path() / "adir");
  }
  // Must stay declared before runner_, whose initializer uses its path.
  TempDir dir_;
  SystemCommandRunner runner_;
};

TEST_F(CommandRunnerTest, CapturesBothStreamsAndTheExitCode) {
  auto r = runner_.run("sh", {"-c", "echo out; echo err >&2; exit 3"}, kCreateNoWindow);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramOneByOneWithoutAShell) {
  // The second "sh" becomes $0, so "$@" starts at "a b". printf ends each argument with '|', which
  // makes the empty one visible as "||".
  auto r = runner_.run("sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(id)", ";", "", "\"q\""}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;||\"q\"|");
}

TEST_F(CommandRunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream gets far more than a pipe usually holds, so reading one to its end before the
  // other would hang.
  auto r = runner_.run("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat"}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3000000u);  // and cat found standard input empty
  EXPECT_EQ(r->err.size(), 3000000u);
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(CommandRunnerTest, OnlyTheSearchPathIsSearched) {
  // "ls" exists on the system but not in the directory, "adir" is there but is a directory, and
  // the two with a slash are refused outright.
  for (const char* program : {"ls", "/bin/sh", "./sh", "adir", "missing"}) {
    auto r = runner_.run(program, {}, 0);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message(), "No such file or directory") << program;
  }
}

TEST_F(CommandRunnerTest, ASignalEndingTheProgramIsReportedAsAnExitCode) {
  auto r = runner_.run("sh", {"-c", "kill -9 $$"}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 128 + 9);
}

}  // namespace
}  // namespace tirnel::platform
