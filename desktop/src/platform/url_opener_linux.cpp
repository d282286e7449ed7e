#include "platform/url_opener.hpp"

#include <gio/gio.h>

#include <boost/asio/thread_pool.hpp>

#include "common/async.hpp"

namespace tirnel::platform {
namespace {

class GioUrlOpener final : public UrlOpener {
 public:
  boost::asio::awaitable<Result<>> open(std::string url) override {
    // The launch talks to D-Bus or starts a process: not on the runtime's threads.
    auto launch = [url = std::move(url)]() -> Result<> {
      GError* error = nullptr;
      gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
      if (ok) return {};
      // GIO's message may quote the address: only its kind is passed on.
      bool not_supported = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED;
      if (error) g_error_free(error);
      return fail(not_supported ? "no application is set up for this kind of address"
                                : "the default application could not be started");
    };
    co_return co_await run_blocking(pool_, std::move(launch));
  }

 private:
  boost::asio::thread_pool pool_{1};
};

}  // namespace

std::shared_ptr<UrlOpener> make_default_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace tirnel::platform
