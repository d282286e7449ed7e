// The SOCKS5 server's greeting and request, served from the fuzzer's bytes. The first byte picks
// how many bytes each read brings; the rest is what the client sent.
#include <memory>

#include "client/socks5/socks5_handler.hpp"
#include "fuzz_support.hpp"

using namespace tovan;
using tovan::fuzz::MemoryConnection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t chunk = data[0] % 16 + 1;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  net::io_context io;

  bool tunnelled = false;
  socks5::Handler handler(
      // The tunnel: a node that has nothing to say, so the relay (or the UDP association, which
      // binds a loopback UDP socket) runs and ends at once.
      [&io, &tunnelled](transport::Connection&, socks5::Request req) -> net::awaitable<Result<socks5::ConnectionPtr>> {
        tunnelled = true;
        if (req.Port % 3 == 0) co_return Error("node refused");
        co_return std::make_unique<MemoryConnection>(io.get_executor(), std::span<const std::uint8_t>(), 1);
      },
      // Never "direct": that would dial out.
      [](std::string address) -> net::awaitable<std::string> {
        co_return !address.empty() && address.back() == 'b' ? "block" : "proxy";
      },
      /*enableUDP=*/chunk % 2 == 0);

  std::vector<std::uint8_t> written;
  auto client = std::make_unique<MemoryConnection>(io.get_executor(), input, chunk, &written);
  fuzz::runToEnd(io, [](socks5::Handler& h, socks5::ConnectionPtr c) -> net::awaitable<void> {
    (void)co_await h.Handle(std::move(c));
  }(handler, std::move(client)));

  // What the client saw: nothing, the method answer, or that and one reply. The node sends
  // nothing, so no byte follows a reply.
  fuzz::require(written.size() == 0 || written.size() == 2 || written.size() == 12, "answer sizes");
  if (written.size() >= 2) fuzz::require(written[0] == 5 && (written[1] == 0 || written[1] == 0xFF), "method answer");
  if (written.size() == 12) {
    fuzz::require(written[2] == 5 && written[4] == 0 && written[5] == 1, "reply head");
    fuzz::require(written[3] == 0 || written[3] == 1, "reply code");
    fuzz::require(written[3] == 1 || tunnelled, "success only after the tunnel opened");
  }
  return 0;
}
