#pragma once
// The compiled-in application context: identity, the one window, the embedded UI files, the
// window icon and the bridge's permission table. Built once at start-up, then only read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tirnel::shell {

struct Identity {
  std::string product_name = "Tirnel";
  std::string version = "0.1.0";
  std::string identifier = "com.tirnel.app";
  std::string authors = "you";
  std::string description = "Tirnel加速器";
  std::string package_name = "tirnel";
};

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Tirnel加速器";
  int width = 400, height = 700;
  int min_width = 360, min_height = 600;
  int max_width = 480, max_height = 900;
  bool resizable = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

// One embedded file: its path (beginning with "/") and its bytes as a Brotli stream.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

struct ServedFile {
  std::string path;  // the table entry that answered
  std::string content_type;
  std::string bytes;
};

inline constexpr int kIconSize = 16;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

class AppContext {
 public:
  AppContext(Identity identity, WindowSettings window, std::span<const EmbeddedFile> files, WindowIcon icon);

  const Identity& identity() const { return identity_; }
  const WindowSettings& window() const { return window_; }
  const WindowIcon& icon() const { return icon_; }
  std::span<const EmbeddedFile> files() const { return files_; }

  // A request path as the page sends it ("/" and unknown paths fall back to the start page).
  // Empty only if the table lacks the start page or a stream is corrupt.
  std::optional<ServedFile> lookup_file(std::string_view request_path) const;

  // A call of a shell command ("plugin:area|command") from a window with `label` whose page has
  // `page_origin`. The application's own commands never come here.
  bool shell_command_allowed(std::string_view key, std::string_view label, std::string_view page_origin) const;

  // The opener's scope, shared by all its commands.
  static bool opener_scope_allows(std::string_view url);

  static const std::vector<std::string>& permission_keys();

 private:
  Identity identity_;
  WindowSettings window_;
  std::span<const EmbeddedFile> files_;
  WindowIcon icon_;
};

// The page's own origin: the custom scheme the shell serves the embedded files from.
inline constexpr std::string_view kAppScheme = "tirnel";
inline constexpr std::string_view kAppOrigin = "tirnel://localhost";

// Whether `uri` is a page of our own origin ("tirnel://localhost" followed by "/" or nothing).
bool is_app_uri(std::string_view uri);

// The context of this build, over the files the build embedded.
AppContext build_context();

// Content type of a served path, from its extension.
std::string content_type_for(std::string_view path);

// Decompresses a Brotli stream; empty on a corrupt or truncated stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace tirnel::shell
