// The process manager against a fake core (a test program named as the lookup expects) and the
// real one. These tests start and sweep "tovan-client" processes: CTest runs them one at a time,
// each in a PID namespace of its own where the system allows it.
#include "vpn_manager/vpn_manager.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "subprocess.hpp"
#include "test_util.hpp"

namespace tirnel::vpn_manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tirnel::testing::Subprocess;
using tirnel::testing::TempDir;
namespace fs = std::filesystem;

// The failure text of the executable lookup, expected both from find_core_executable itself and
// from start_core, which passes it on unchanged.
constexpr const char* kNoCore = "找不到Windows (tovan-client-windows.exe)平台的tovan客户端程序";

// Keeps what a manager prints so that tests can compare it. The mutex is there because manager
// operations may print from any thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> out, err;
  // Both sinks capture `this`, so the object must stay where it is and outlive each manager given
  // this console.
  Console console() {
    return {[this](std::string_view l) { std::lock_guard g(mutex); out.emplace_back(l); },
            [this](std::string_view l) { std::lock_guard g(mutex); err.emplace_back(l); }};
  }
  // Joins both streams for searches and failure messages: all of standard output first, then
  // standard error, so the order between the two streams is lost.
  std::string all() {
    std::lock_guard g(mutex);
    std::string s;
    for (auto& l : out) s += l + "\n";
    for (auto& l : err) s += l + "\n";
    return s;
  }
  // Matches a whole line of standard output. Text inside a longer line, or a line on standard
  // error, does not count.
  bool has(const std::string& line) {
    std::lock_guard g(mutex);
    return std::find(out.begin(), out.end(), line) != out.end();
  }
};

// Drives one manager operation to its end on a private io_context, so tests can be written as
// plain sequential code. An exception from the operation is rethrown in the completion handler and
// leaves through run_for into the test; an operation that outlasts `limit` becomes a runtime_error
// instead of a hang.
template <class T>
T run(net::awaitable<T> op, std::chrono::seconds limit = 30s) {
  net::io_context io;
  std::optional<T> result;
  net::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = std::move(v);
  });
  // Returns as soon as no work is left, so the limit costs time only when an operation is stuck.
  io.run_for(limit);
  if (!result) throw std::runtime_error("operation did not finish in time");
  return std::move(*result);
}

// Sets an environment variable for a scope, which is how settings reach the cores started
// meanwhile. The destructor unsets it and does not bring back an earlier value, so two of these
// for one name must not be nested. The name pointer is kept without a copy and must outlive the
// object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Changes the working directory of the whole process and restores it at the end of the scope.
// Declare it after the TempDir it enters, so that the process has left the directory before that
// is removed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Counts dot files too, which matters because the configuration files start with a dot. The order
// is unspecified, and a missing directory throws.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Waits for the JSON record a fake core writes, which also tells that the process is up. The first
// successful open is taken as the complete document, and text that does not parse throws. Nothing
// within the limit gives nullopt.
std::optional<nlohmann::json> wait_for_record(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }
  return std::nullopt;
}

// Waits up to 5 s for a process to end. A zombie counts as ended: a killed child keeps its /proc
// entry until its parent reaps it, so waiting for the entry to vanish could fail although the
// process runs no more.
bool process_gone(pid_t pid) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    if (!status) return true;
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
    if (zombie) return true;
  }
  return false;
}

// The addresses stay on the loopback interface, and the token is a distinctive text that can be
// searched for in the output. The SOCKS port is the one start_core probes, so each test picks its
// own.
VpnConfig test_config(std::uint16_t socks_port) {
  VpnConfig c;
  c.domain = "127.0.0.1";
  c.port = "9";
  c.group_name = "g";
  c.user_token = "secret-token-123";
  c.agent_protocol = "TCP";
  c.socks_port = socks_port;
  return c;
}

// Gives each test a manager with its own temporary directory, a captured console and the test
// build of taskkill, plus a record path that fake cores inherit through the environment.
class VpnManagerTest : public ::testing::Test {
 protected:
  VpnManagerTest()
      : manager_({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{TOOLS_DIR}), temp_.path(),
                  lines_.console()}),
        record_(records_.path() / "record.json"),
        record_env_("TIRNEL_FAKE_CORE_RECORD", record_.string()) {}
  // A core outlives its manager unless it is stopped, so each test ends its own here, also after a
  // failed assertion. With nothing held the stop does no harm.
  ~VpnManagerTest() override { run(manager_.stop_core()); }

  static platform::AppHandle fake_core_app() { return platform::AppHandle(FAKE_CORE_RESOURCE_DIR); }

  // The order of declaration matters: the manager is built from temp_ and lines_ and the variable
  // from record_, and destruction in reverse order takes the manager away before the console and
  // directories it uses.
  TempDir temp_, records_;
  Lines lines_;
  VpnManager manager_;
  fs::path record_;
  ScopedEnv record_env_;
};

TEST_F(VpnManagerTest, StartsTheCoreOnItsOwnFileAndStopRemovesEverything) {
  auto config = test_config(tirnel::testing::freePort());
  auto id = run(manager_.start_core(config, fake_core_app()));
  ASSERT_TRUE(id) << id.error().message() << "\n" << lines_.all();
  // The fixed 4 is the UUID version, and [89ab] is the first digit of the variant field.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(manager_.get_connection_id(), *id);
  EXPECT_TRUE(manager_.is_running());

  // The record shows the start from the core's side: its arguments, the configuration it read and
  // its process id.
  auto record = wait_for_record(record_);
  ASSERT_TRUE(record);
  auto args = (*record)["args"].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-config");
  fs::path file = args[1];
  EXPECT_EQ(file.parent_path(), temp_.path());
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(\.tirnel-core-[A-Za-z0-9]{6})"))) << file;
  // The core must have read exactly what generate_config returns, so the token in the file is the
  // real one and not the masked one of the banner.
  EXPECT_EQ((*record)["config"].get<std::string>(), *generate_config(config));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // 0777 drops the file type bits; what remains must be read and write for the owner alone, since
  // the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The banner frames the document with the token masked; the token is printed nowhere.
  std::string masked = *generate_config(config);
  // The mask has eight characters while the token has sixteen, so the banner does not give away
  // its length either.
  masked.replace(masked.find(config.user_token), config.user_token.size(), "********");
  {
    // The lock must end with this block: all() below takes the same mutex, which is not recursive.
    std::lock_guard g(lines_.mutex);
    auto it = std::find(lines_.out.begin(), lines_.out.end(), "=== Tovan VPN 配置文件 ===");
    ASSERT_NE(it, lines_.out.end());
    // Title, document and closing line make three; with fewer, it[1] or it[2] would read past the
    // end.
    ASSERT_GE(lines_.out.end() - it, 3);
    EXPECT_EQ(it[1], masked);
    EXPECT_EQ(it[2], "========================");
  }
  EXPECT_EQ(lines_.all().find(config.user_token), std::string::npos);

  pid_t pid = (*record)["pid"].get<pid_t>();
  // Drops the lines of the start so that the stop's output can be compared as a whole.
  lines_.out.clear();
  ASSERT_TRUE(run(manager_.stop_core()));
  EXPECT_EQ(lines_.out, (std::vector<std::string>{"正在关闭tovan进程...", "tovan进程已关闭", "VPN连接已断开"}));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(manager_.get_connection_id());
  EXPECT_FALSE(manager_.is_running());
}

// The refusal has to come before the sweep, which ends cores by name and would take the running
// one with it. Unchanged output, file count and id show that the second call went no further.
TEST_F(VpnManagerTest, ASecondStartWhileRunningIsRefusedAndTouchesNothing) {
  auto first = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_TRUE(first);
  auto printed = lines_.out.size();
  auto second = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "已有活跃连接");
  EXPECT_EQ(lines_.out.size(), printed);
  EXPECT_EQ(files_in(temp_.path()).size(), 1u);
  EXPECT_EQ(manager_.get_connection_id(), *first);
  EXPECT_TRUE(manager_.is_running());
}

TEST_F(VpnManagerTest, OverlappingStartsLeaveOneCoreAndNoOrphan) {
  // A leftover makes the first start pause a second in its sweep, while the second one arrives.
  auto leftover_port = tirnel::testing::freePort();
  TempDir leftover_records;
  // The leftover records into a directory of its own, so record_ can come from the started core
  // alone.
  Subprocess leftover({FAKE_CORE_BINARY}, {.env = {{"TIRNEL_FAKE_CORE", "hold-port"},
                                                    {"TIRNEL_FAKE_CORE_PORT", std::to_string(leftover_port)},
                                                    {"TIRNEL_FAKE_CORE_RECORD", (leftover_records.path() / "r").string()}}});
  ASSERT_TRUE(wait_for_record(leftover_records.path() / "r"));

  net::io_context io;
  std::vector<Result<std::string>> results;
  // Both operations share one io_context. The first runs until its sweep pauses, and the second
  // then finds a start under way although no core is held yet.
  for (int i = 0; i < 2; ++i)
    net::co_spawn(io, manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()),
                  [&](std::exception_ptr, Result<std::string> r) { results.push_back(std::move(r)); });
  io.run_for(30s);
  ASSERT_EQ(results.size(), 2u);
  // Results arrive in order of completion, not of the calls: the refused second start ends at once
  // and is results[0], while the first one finishes after its pauses as results[1].
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message(), "已有活跃连接");
  ASSERT_TRUE(results[1]) << results[1].error().message();
  EXPECT_EQ(files_in(temp_.path()).size(), 1u);
  auto record = wait_for_record(record_);
  ASSERT_TRUE(record);
  pid_t core = (*record)["pid"].get<pid_t>();
  run(manager_.stop_core());
  EXPECT_TRUE(process_gone(core));
}

TEST_F(VpnManagerTest, ABusyPortFailsAfterTheSweepAndWritesNoFile) {
  net::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor keeps listening on it throughout the
  // call.
  net::ip::tcp::acceptor holder(io, {net::ip::make_address("127.0.0.1"), 0});  // with SO_REUSEADDR, as Asio sets it
  auto port = holder.local_endpoint().port();
  auto r = run(manager_.start_core(test_config(port), fake_core_app()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("端口 {} 已被占用，请等待或重启应用", port));
  EXPECT_TRUE(files_in(temp_.path()).empty());
  // No banner means that the port was refused before any configuration was printed or written.
  EXPECT_FALSE(lines_.has("=== Tovan VPN 配置文件 ==="));
  EXPECT_FALSE(manager_.get_connection_id());
}

TEST_F(VpnManagerTest, ALeftoverCoreHoldingThePortIsSweptBeforeTheProbe) {
  auto port = tirnel::testing::freePort();
  TempDir leftover_records;
  Subprocess leftover({FAKE_CORE_BINARY}, {.env = {{"TIRNEL_FAKE_CORE", "hold-port"},
                                                    {"TIRNEL_FAKE_CORE_PORT", std::to_string(port)},
                                                    {"TIRNEL_FAKE_CORE_RECORD", (leftover_records.path() / "r").string()}}});
  ASSERT_TRUE(wait_for_record(leftover_records.path() / "r"));
  // Proves that the port is really taken beforehand; the start below can then succeed only if the
  // sweep frees it before the probe.
  ASSERT_TRUE(VpnManager::is_port_in_use(port));

  auto began = Clock::now();
  auto id = run(manager_.start_core(test_config(port), fake_core_app()));
  ASSERT_TRUE(id) << id.error().message() << "\n" << lines_.all();
  EXPECT_GE(Clock::now() - began, 1500ms);  // the sweep's second, then the 500 ms check
  EXPECT_TRUE(lines_.has(fmt::format("发现残留的tovan进程: PID={}, Name=tovan-client-windows", leftover.pid())));
  EXPECT_TRUE(lines_.has(fmt::format("已清理tovan进程: PID={}", leftover.pid())));
  EXPECT_TRUE(lines_.has("清理了 1 个残留的tovan进程"));
  // 128 + 9 = 137: the process was killed by the signal and did not end by itself.
  EXPECT_EQ(leftover.wait(5s), 128 + SIGKILL);
}

TEST_F(VpnManagerTest, NoExecutableAnywhereLeavesNoFile) {
  TempDir empty_resources, empty_cwd;
  // The lookup falls back to the working directory, so that has to be empty as well or a core
  // lying there would be started.
  ScopedCwd cwd(empty_cwd.path());
  auto r = run(manager_.start_core(test_config(tirnel::testing::freePort()), platform::AppHandle(empty_resources.path())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoCore);
  EXPECT_TRUE(lines_.has("=== Tovan VPN 配置文件 ==="));  // the file had been made and written
  EXPECT_TRUE(files_in(temp_.path()).empty());
  EXPECT_FALSE(manager_.get_connection_id());
}

TEST_F(VpnManagerTest, ACoreThatCannotBeStartedLeavesNoFile) {
  TempDir resources;
  fs::create_directories(resources.path() / "resources" / "bin");
  // The lookup asks whether the file exists, not whether it can run, so this one is found and the
  // failure comes from starting it.
  std::ofstream(resources.path() / "resources" / "bin" / "tovan-client-windows") << "not a program";  // not executable
  auto r = run(manager_.start_core(test_config(tirnel::testing::freePort()), platform::AppHandle(resources.path())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "启动tovan客户端失败: Permission denied");
  EXPECT_TRUE(files_in(temp_.path()).empty());
  EXPECT_FALSE(manager_.is_running());
}

// Uses a manager of its own whose temporary directory does not exist. The banner is printed before
// the file is created, so it appears even though the start fails.
TEST_F(VpnManagerTest, AFileThatCannotBeCreatedIsReportedAfterTheBanner) {
  VpnManager manager({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{TOOLS_DIR}),
                      temp_.path() / "missing", lines_.console()});
  auto r = run(manager.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "创建配置文件失败: No such file or directory");
  EXPECT_TRUE(lines_.has("=== Tovan VPN 配置文件 ==="));
  EXPECT_FALSE(manager.get_connection_id());
}

TEST_F(VpnManagerTest, TheWorkingDirectoryServesWhenTheResourcesHoldNoCore) {
  TempDir empty_resources, cwd_dir;
  fs::create_symlink(FAKE_CORE_BINARY, cwd_dir.path() / "tovan-client");
  // The path found is relative, so the working directory must still be this one when the core is
  // started.
  ScopedCwd cwd(cwd_dir.path());
  auto id = run(manager_.start_core(test_config(tirnel::testing::freePort()), platform::AppHandle(empty_resources.path())));
  ASSERT_TRUE(id) << id.error().message();
  auto record = wait_for_record(record_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["args"][0], "-config");
}

// Each row fills fresh directories and names the one expected outcome, either the path as returned
// or the failure text.
TEST(FindCoreExecutable, ResourcesFirstThenTheWorkingDirectoryInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> in_resources_bin, in_cwd;
    bool with_app;
    std::string want;  // "<res>" stands for the resource directory
  } cases[] = {
      {"resources", {"tovan-client-windows"}, {"tovan-client-windows"}, true, "<res>/resources/bin/tovan-client-windows"},
      {"no handle", {"tovan-client-windows"}, {"tovan-client"}, false, "./tovan-client"},
      {"windows name first", {}, {"tovan-client", "tovan-client-windows"}, true, "./tovan-client-windows"},
      {"short name", {}, {"tovan-client"}, true, "./tovan-client"},
      {"a directory counts", {}, {"tovan-client/"}, true, "./tovan-client"},
      {"other names do not", {"tovan-client"}, {"Tovan-Client", "tovan-client-windows.exe"}, true, kNoCore},
  };
  for (const auto& c : cases) {
    TempDir res, cwd_dir;
    fs::create_directories(res.path() / "resources" / "bin");
    // One byte of content is enough, as the lookup never runs the file.
    for (auto& n : c.in_resources_bin) std::ofstream(res.path() / "resources" / "bin" / n) << "x";
    for (auto& n : c.in_cwd) {
      if (n.back() == '/')
        fs::create_directory(cwd_dir.path() / n.substr(0, n.size() - 1));
      else
        std::ofstream(cwd_dir.path() / n) << "x";
    }
    ScopedCwd cwd(cwd_dir.path());
    std::optional<platform::AppHandle> app;
    if (c.with_app) app.emplace(res.path());
    auto found = VpnManager::find_core_executable(app);
    std::string want = c.want;
    if (want.rfind("<res>", 0) == 0) want.replace(0, 5, res.path().string());
    // Path and error text are compared through the same column, so a wrong outcome of either kind
    // shows up with the row's label.
    EXPECT_EQ(found ? *found : found.error().message(), want) << c.what;
  }
}

TEST_F(VpnManagerTest, ACoreThatExitsAtOnceFailsAfterTheCheckAndLeavesNothing) {
  ScopedEnv mode("TIRNEL_FAKE_CORE", "exit");
  auto began = Clock::now();
  auto r = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tovan客户端启动失败");
  // An early exit is noticed at the end of the 500 ms pause, not at the moment it happens.
  EXPECT_GE(Clock::now() - began, 500ms);
  // These are the lines an ordinary stop prints, here for a core that had already ended.
  for (const char* line : {"正在关闭tovan进程...", "tovan进程已关闭", "VPN连接已断开"}) EXPECT_TRUE(lines_.has(line)) << line;
  EXPECT_FALSE(manager_.is_running());
  EXPECT_FALSE(manager_.get_connection_id());
  EXPECT_TRUE(files_in(temp_.path()).empty());
}

TEST_F(VpnManagerTest, ACoreThatDiedByItselfIsReplacedByTheNextStart) {
  auto first = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_TRUE(first);
  auto record = wait_for_record(record_);
  ASSERT_TRUE(record);
  fs::path first_file = (*record)["args"][1].get<std::string>();
  fs::remove(record_);
  ::kill((*record)["pid"].get<pid_t>(), SIGKILL);  // our own unreaped child: the id cannot have been reused
  // The death is noticed by asking, so is_running is polled for up to 5 s.
  for (auto until = Clock::now() + 5s; manager_.is_running() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(manager_.is_running());
  EXPECT_EQ(manager_.get_connection_id(), *first);  // an ended core stays held

  auto second = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  // The ended core's file lasts until the next start, which has to remove it; otherwise two files
  // would remain here.
  EXPECT_FALSE(fs::exists(first_file));
  EXPECT_EQ(files_in(temp_.path()).size(), 1u);
  EXPECT_TRUE(manager_.is_running());
}

// A pipe that nobody empties blocks its writer once it is full. The record has to arrive despite
// the output, and gets 20 s instead of the usual 10.
TEST_F(VpnManagerTest, ACoreWritingMuchOutputNeverStalls) {
  ScopedEnv mode("TIRNEL_FAKE_CORE", "flood");
  auto id = run(manager_.start_core(test_config(tirnel::testing::freePort()), fake_core_app()));
  ASSERT_TRUE(id);
  EXPECT_TRUE(wait_for_record(record_, 20s));
}

// The second round shows that a stop can be repeated: the closing lines for a process appear only
// when one is held.
TEST_F(VpnManagerTest, StopWithNothingHeldOnlySaysDisconnected) {
  for (int i = 0; i < 2; ++i) {
    lines_.out.clear();
    ASSERT_TRUE(run(manager_.stop_core()));
    EXPECT_EQ(lines_.out, std::vector<std::string>{"VPN连接已断开"});
  }
}

// This manager started nothing itself, so the match rests on the process name alone.
TEST(KillLeftoverCores, EndsEveryProcessNamedLikeTheCore) {
  TempDir records;
  Subprocess leftover({FAKE_CORE_BINARY}, {.env = {{"TIRNEL_FAKE_CORE_RECORD", (records.path() / "r").string()}}});
  ASSERT_TRUE(wait_for_record(records.path() / "r"));
  Lines lines;
  VpnManager manager({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{TOOLS_DIR}), {}, lines.console()});
  auto began = Clock::now();
  ASSERT_TRUE(run(manager.kill_leftover_cores()));
  EXPECT_GE(Clock::now() - began, 1s);
  EXPECT_TRUE(lines.has(fmt::format("发现残留的tovan进程: PID={}, Name=tovan-client-windows", leftover.pid()))) << lines.all();
  EXPECT_TRUE(lines.has(fmt::format("已清理tovan进程: PID={}", leftover.pid())));
  EXPECT_TRUE(lines.has("清理了 1 个残留的tovan进程"));
  EXPECT_EQ(leftover.wait(5s), 128 + SIGKILL);
}

// With an empty tool directory taskkill cannot be found. The match is reported but not counted as
// ended, so neither the summary line nor the 1 s pause follows, and the call still succeeds.
TEST(KillLeftoverCores, WithoutTaskkillEachMatchIsOnlyReported) {
  TempDir records, no_tools;
  Subprocess leftover({FAKE_CORE_BINARY}, {.env = {{"TIRNEL_FAKE_CORE_RECORD", (records.path() / "r").string()}}});
  ASSERT_TRUE(wait_for_record(records.path() / "r"));
  Lines lines;
  VpnManager manager({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{no_tools.path()}), {}, lines.console()});
  auto began = Clock::now();
  ASSERT_TRUE(run(manager.kill_leftover_cores()));
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_TRUE(lines.has(fmt::format("发现残留的tovan进程: PID={}, Name=tovan-client-windows", leftover.pid())));
  EXPECT_EQ(lines.all().find("已清理"), std::string::npos);
  EXPECT_EQ(lines.all().find("清理了"), std::string::npos);
  EXPECT_FALSE(leftover.wait(100ms));  // still running
}

// What runs that ended without their teardown left in the temporary directory: only our own
// files whose core no longer runs go.
TEST(SweepStaleConfigFiles, RemovesOurFilesWhoseCoreNoLongerRuns) {
  // The record and the link's target lie outside the swept directory, so they cannot be mistaken
  // for candidates.
  TempDir temp, records, elsewhere;
  auto write = [](const fs::path& p) { std::ofstream(p) << "{\"client\":{\"token\":\"t\"}}"; };
  const auto stale = temp.path() / ".tirnel-core-Ab12Cd";
  const auto live = temp.path() / ".tirnel-core-Ef34Gh";
  // Each name breaks one part of the pattern: another prefix, eight characters instead of six at
  // the end, and no leading dot.
  const auto foreign = {temp.path() / ".tmpAb12Cd", temp.path() / ".tirnel-core-toolong1", temp.path() / "tirnel-core-Ab12Cd"};
  for (const auto& p : {stale, live}) write(p);
  for (const auto& p : foreign) write(p);
  const auto target = elsewhere.path() / "kept";
  write(target);
  const auto link = temp.path() / ".tirnel-core-Li12nk";
  // The link's name fits the pattern, but it is not a regular file. Both the link and the file it
  // points to must stay.
  fs::create_symlink(target, link);
  // The path among the arguments ties the file to a running core; this manager does not hold it.
  Subprocess core({FAKE_CORE_BINARY, "-config", live.string()},
                  {.env = {{"TIRNEL_FAKE_CORE_RECORD", (records.path() / "r").string()}}});
  // The process must be up before the sweep looks for running cores, or its file would count as
  // stale.
  ASSERT_TRUE(wait_for_record(records.path() / "r"));

  Lines lines;
  VpnManager manager({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{TOOLS_DIR}), temp.path(),
                      lines.console()});
  manager.sweep_stale_config_files();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));  // its core still runs
  for (const auto& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));

  // The sweep before a start ends that core, and then its file goes too.
  ASSERT_TRUE(run(manager.kill_leftover_cores()));
  EXPECT_EQ(core.wait(5s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(live));
  EXPECT_TRUE(lines.has("清理了 1 个残留的tovan进程"));
}

TEST(IsPortInUse, ALiveListenerCountsAndTimeWaitDoesNot) {
  net::io_context io;
  std::uint16_t port = 0;
  {
    net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    EXPECT_TRUE(VpnManager::is_port_in_use(port));
    net::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto server = acceptor.accept();
    server.close();  // the side that closes first holds the port in TIME_WAIT
    char byte;
    boost::system::error_code ec;
    // Waits for the server's close to arrive, which ends the read with an error in `ec` instead of
    // an exception. The client thus surely closes second, and TIME_WAIT stays on the listener's
    // port.
    client.read_some(net::buffer(&byte, 1), ec);
    client.close();
  }
  // The acceptor closed with the block, so a connection in TIME_WAIT is all that is left on the
  // port.
  EXPECT_FALSE(VpnManager::is_port_in_use(port));
  net::ip::tcp::acceptor any(io, {net::ip::make_address("0.0.0.0"), 0});
  EXPECT_TRUE(VpnManager::is_port_in_use(any.local_endpoint().port()));
}

TEST(VpnManagerRealCore, TheStartedCoreListensOnItsSocksPort) {
  TempDir resources, temp, empty_cwd;
  fs::create_directories(resources.path() / "resources" / "bin");
  // The real core gets the name that the lookup and the sweep expect.
  fs::create_symlink(CORE_BINARY, resources.path() / "resources" / "bin" / "tovan-client-windows");
  Lines lines;
  VpnManager manager({std::make_shared<platform::SystemCommandRunner>(std::vector<fs::path>{TOOLS_DIR}), temp.path(),
                      lines.console()});
  auto port = tirnel::testing::freePort();
  auto id = run(manager.start_core(test_config(port), platform::AppHandle(resources.path())));
  ASSERT_TRUE(id) << id.error().message() << "\n" << lines.all();

  // SOCKS5 greeting, no authentication: the core answers 05 00 once it listens.
  bool answered = false;
  // A successful start says that the core survived 500 ms, not that it listens already, so the
  // greeting is retried for up to 10 s. A refused connection goes on to the next try after 50 ms.
  for (auto until = Clock::now() + 10s; !answered && Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    net::io_context io;
    net::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) continue;
    // Version 5, one method offered, method 0 (no authentication).
    std::array<std::uint8_t, 3> hello{0x05, 0x01, 0x00};
    std::array<std::uint8_t, 2> reply{};
    net::write(s, net::buffer(hello), ec);
    if (!ec) net::read(s, net::buffer(reply), ec);
    // A failed write skips the read and leaves `ec` set, so a partial exchange never counts as an
    // answer.
    answered = !ec && reply == std::array<std::uint8_t, 2>{0x05, 0x00};
  }
  EXPECT_TRUE(answered);
  ASSERT_TRUE(run(manager.stop_core()));
  // A free port shows that the core itself is gone; the greeting's connection may linger in
  // TIME_WAIT, which the probe ignores.
  EXPECT_FALSE(VpnManager::is_port_in_use(port));
  EXPECT_TRUE(files_in(temp.path()).empty());
}

}  // namespace
}  // namespace tirnel::vpn_manager
