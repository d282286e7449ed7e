#include "shell/app_context.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/embedded_files.hpp"
#include "shell/startup.hpp"

namespace tirnel::shell {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  // Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparison needs.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppContextTest, EveryEmbeddedFileComesBackByteForByte) {
  auto context = build_context();
  fs::path dist = TIRNEL_SHELL_FIXTURE_DIST;
  std::size_t onDisk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++onDisk;
    // Table paths start with "/" and use forward slashes, which generic_string gives on every
    // platform.
    std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    auto served = context.lookup_file(path);
    ASSERT_TRUE(served) << path;
    // A file missing from the table would still be served, as the start page, so a result alone
    // proves nothing; the path shows that the right entry answered.
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(served->bytes, readFile(entry.path())) << path;
  }
  // The loop finds files that were not embedded; this count also catches entries in the table that
  // have no file on disk.
  EXPECT_EQ(context.files().size(), onDisk);
  for (const auto& f : context.files()) EXPECT_LT(f.brotli.size(), 4096u) << "stored compressed: " << f.path;
}

// The cases cover each way to an answer: the empty path and "/", an added ".html", an exact match,
// and the fallback. The type must follow the served path, so the missing script expects HTML.
TEST(AppContextTest, LookupFallsBackToTheStartPageAndTypesFollowTheServedFile) {
  auto context = build_context();
  struct Case {
    std::string request, served, type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index", "/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Fx7test1.css", "/assets/index-Fx7test1.css", "text/css"},
      {"/assets/index-Fx7test1.js", "/assets/index-Fx7test1.js", "text/javascript"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/assets/index-gone0000.js", "/index.html", "text/html; charset=utf-8"},
      {"/assets", "/index.html", "text/html; charset=utf-8"},
      {"/../etc/passwd", "/index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto served = context.lookup_file(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
  }
}

TEST(AppContextTest, CorruptStreamsAreRefused) {
  const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_FALSE(brotli_decompress(garbage));
  // The span is copied out and refers to the embedded bytes, not to the temporary context, so it
  // stays usable after this statement.
  auto good = build_context().files().front().brotli;
  // Dropping the last byte leaves the decoder waiting for input, a different failure from the
  // garbage above.
  EXPECT_FALSE(brotli_decompress(good.first(good.size() - 1))) << "a truncated stream";
}

// The count pins the whole table, so adding or removing a command means changing it here too.
// "set_title" exists in the tray area but not in the window area, which shows that the area is
// part of the key.
TEST(AppContextTest, PermissionTable) {
  auto context = build_context();
  EXPECT_EQ(AppContext::permission_keys().size(), 87u);
  struct Case {
    std::string key, label, origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", "main", "tirnel://localhost", true},
      {"plugin:window|inner_size", "main", "tirnel://localhost", true},
      {"plugin:opener|open_url", "main", "tirnel://localhost", true},
      {"plugin:menu|set_as_windows_menu_for_nsapp", "main", "tirnel://localhost", true},
      {"plugin:window|set_title", "main", "tirnel://localhost", false},
      {"plugin:window|set_size", "main", "tirnel://localhost", false},
      {"plugin:window|title", "other", "tirnel://localhost", false},
      {"plugin:window|title", "main", "https://evil.example", false},
      {"plugin:window|title", "main", "tirnel://localhost.evil", false},
      {"plugin:Window|title", "main", "tirnel://localhost", false},
      {"greet", "main", "tirnel://localhost", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context.shell_command_allowed(c.key, c.label, c.origin), c.allowed) << c.key << " " << c.label;
}

TEST(AppContextTest, OpenerScope) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=c", true}, {"http://example.com", true}, {"mailto:help@example.com", true},
      {"tel:+861234", true},               {"ftp://example.com", false}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"/tmp/x.desktop", false},    {"", false},
  };
  // The address is printed on failure because the cases share one expectation.
  for (const auto& c : cases) EXPECT_EQ(AppContext::opener_scope_allows(c.url), c.allowed) << c.url;
}

TEST(AppContextTest, OwnOriginIsExact) {
  EXPECT_TRUE(is_app_uri("tirnel://localhost/index.html"));
  EXPECT_TRUE(is_app_uri("tirnel://localhost"));
  EXPECT_FALSE(is_app_uri("tirnel://localhost.evil/index.html"));
  // Here "localhost" would be the user part and "evil" the host, so matching the prefix alone
  // would accept a foreign page.
  EXPECT_FALSE(is_app_uri("tirnel://localhost@evil/"));
  EXPECT_FALSE(is_app_uri("https://localhost/"));
}

TEST(AppContextTest, WindowAndIdentity) {
  auto context = build_context();
  EXPECT_EQ(context.window().title, "Tirnel加速器");
  EXPECT_EQ(context.window().width, 400);
  EXPECT_EQ(context.window().height, 700);
  EXPECT_FALSE(context.window().resizable);
  EXPECT_EQ(context.identity().version, "0.1.0");
  EXPECT_EQ(context.identity().identifier, "com.tirnel.app");
  // 16 by 16 pixels at 4 bytes each make 1024.
  EXPECT_EQ(context.icon().size(), 1024u);
}

TEST(StartupThreadTest, AFailingContextGivesExitCode101AndOneLine) {
  ::testing::internal::CaptureStderr();
  // The exception must not leave the call: it becomes an empty context, an exit code and one fixed
  // line, which leaves out the exception's own text, "boom".
  auto outcome = build_context_on_startup_thread([]() -> AppContext { throw std::runtime_error("boom"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(outcome.context);
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(err, "the generated application context failed during its creation\n");
}

TEST(StartupThreadTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto outcome = build_context_on_startup_thread([&stack] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so it has to be called inside the factory. It
    // also initialises attr, which is why attr is destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_context();
  });
  ASSERT_TRUE(outcome.context);
  // A lower bound, since the system may report more than the 8388608 bytes asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(StartupTest, AGpuRenderNodeIsARenderDEntry) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;  // nullptr: the folder is absent
    bool gpu;
  };
  const Case cases[] = {
      {"absent", {nullptr}, false},
      {"empty", {}, false},
      {"a card node only", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    fs::path dri = fs::temp_directory_path() / ("tirnel-dri-" + std::to_string(::getpid()) + "-" + c.name);
    fs::remove_all(dri);
    if (c.entries.empty() || c.entries[0]) {
      fs::create_directories(dri);
      for (const char* e : c.entries) std::ofstream(dri / e).put('\n');
    }
    EXPECT_EQ(has_gpu_render_node(dri), c.gpu) << c.name;
    fs::remove_all(dri);
  }
}

}  // namespace
}  // namespace tirnel::shell
