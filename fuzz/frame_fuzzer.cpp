// Length-prefixed frames from the node, read one after another until the stream fails. The first
// byte picks how many bytes each read brings.
#include "client/frame.hpp"
#include "fuzz_support.hpp"

using namespace tovan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  net::io_context io;
  fuzz::MemoryConnection conn(io.get_executor(), input, std::size_t{data[0]} * 7 + 1);
  fuzz::runToEnd(io, [](fuzz::MemoryConnection& c, std::span<const std::uint8_t> in) -> net::awaitable<void> {
    std::size_t offset = 0;
    for (;;) {
      auto frame = co_await client::receiveDataWithLength(c);
      if (!frame) break;
      // A frame is exactly what its header said, never more than the limit.
      fuzz::require(frame->size() <= client::kMaxFrameSize, "frame limit");
      fuzz::require(offset + 4 + frame->size() <= in.size(), "frame inside the input");
      fuzz::require(std::equal(frame->begin(), frame->end(), in.begin() + offset + 4), "frame bytes");
      offset += 4 + frame->size();
      fuzz::require(c.consumed() == offset, "nothing read past the frame");
    }
  }(conn, input));
  return 0;
}
