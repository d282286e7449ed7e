#include "shell/url_opener.hpp"

#include <gio/gio.h>

namespace tirnel::shell {

Result<> GioUrlOpener::open(const std::string& url) {
  // The asynchronous form returns at once; its outcome arrives later and is only logged by GIO.
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace tirnel::shell
