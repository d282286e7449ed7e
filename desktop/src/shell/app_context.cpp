/*
 * Decides what the embedded page is served and which shell calls it may make. A request path goes
 * through lookup_file, which picks a table entry, unpacks its Brotli stream with brotli_decompress
 * and labels the bytes using content_type_for. Shell commands are checked against a sorted list of
 * full keys, and addresses to open against a short list of prefixes. build_context joins the
 * default settings with the embedded table and icon, and the lookups then only read that state.
 */
#include "shell/app_context.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "shell/embedded_files.hpp"
#include "shell/window_icon.hpp"

namespace tirnel::shell {

namespace {

struct Area {
  std::string_view name;
  std::vector<std::string_view> commands;
};

std::vector<std::string> makePermissionKeys() {
  // What the core default set and the opener's default set resolve to for window "main".
  const std::vector<Area> areas = {
      {"app", {"identifier", "name", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title"}},
  };
  std::vector<std::string> keys;
  for (const auto& area : areas)
    for (auto command : area.commands) keys.push_back("plugin:" + std::string(area.name) + "|" + std::string(command));
  // shell_command_allowed searches with std::binary_search, which needs sorted keys. Sorting here
  // lets rows be added to the table above in any order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Exact, case-sensitive match by linear scan. The result points into the caller's table, and null
// means no entry.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace

// The file table is held as a span, not copied, so the storage behind it must outlive the context.
AppContext::AppContext(Identity identity, WindowSettings window, std::span<const EmbeddedFile> files, WindowIcon icon)
    : identity_(std::move(identity)), window_(std::move(window)), files_(files), icon_(icon) {}

const std::vector<std::string>& AppContext::permission_keys() {
  // Filled on the first call and kept until the program ends, so returned references stay valid.
  // The language makes this initialisation thread-safe.
  static const std::vector<std::string> keys = makePermissionKeys();
  return keys;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

bool AppContext::shell_command_allowed(std::string_view key, std::string_view label,
                                       std::string_view page_origin) const {
  if (label != window_.label || page_origin != kAppOrigin) return false;
  const auto& keys = permission_keys();
  return std::binary_search(keys.begin(), keys.end(), key);
}

bool AppContext::opener_scope_allows(std::string_view url) {
  // The prefixes are matched as written, in lower case, and at the very start of the address.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(prefix)) return true;
  return false;
}

std::string content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";  // without a charset WebKit decodes it as windows-1252
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t availIn = stream.size();
  const std::uint8_t* next = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output buffer offered, the decoder keeps its output inside, and
    // BrotliDecoderTakeOutput hands over what is ready. The chunk belongs to the decoder, so it is
    // copied before the next round.
    std::size_t availOut = 0;
    r = BrotliDecoderDecompressStream(state, &availIn, &next, &availOut, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  }
  BrotliDecoderDestroyInstance(state);
  // A truncated stream ends the loop asking for more input, and bytes left over after a complete
  // stream show up in availIn. Both count as corrupt, and the partial output is dropped.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return std::nullopt;
  return out;
}

std::optional<ServedFile> AppContext::lookup_file(std::string_view request_path) const {
  std::string key(request_path);
  if (key.empty() || key == "/") key = "/index.html";
  const EmbeddedFile* file = findFile(files_, key);
  // "/index" is found here as "/index.html". "/assets" would go on to try "/assets/index.html"
  // before the start page.
  if (!file) file = findFile(files_, key + ".html");
  if (!file) file = findFile(files_, key + "/index.html");
  if (!file) file = findFile(files_, "/index.html");  // never a not-found answer
  if (!file) return std::nullopt;
  auto bytes = brotli_decompress(file->brotli);
  if (!bytes) return std::nullopt;
  // Path and type come from the entry found, not from the request, so a missing ".js" answered by
  // the start page is labelled as HTML.
  return ServedFile{std::string(file->path), content_type_for(file->path), std::move(*bytes)};
}

AppContext build_context() {
  return AppContext(Identity{}, WindowSettings{}, embedded_files(), window_icon());
}

}  // namespace tirnel::shell
