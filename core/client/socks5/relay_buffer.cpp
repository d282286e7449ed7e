#include "client/socks5/relay_buffer.hpp"

#include <array>
#include <bit>
#include <vector>

namespace tovan::socks5 {
namespace {

constexpr std::size_t kClasses = std::countr_zero(RelayBuffer::kMaxSize / RelayBuffer::kMinSize) + 1;
constexpr std::size_t kCacheBytes = 1024 * 1024;  // per thread: what a burst of relays leaves behind

std::size_t classOf(std::size_t size) { return std::countr_zero(size / RelayBuffer::kMinSize); }

// Connections stay on their worker thread, so each thread keeps buffers of its own, unlocked.
struct Cache {
  std::array<std::vector<std::unique_ptr<std::byte[]>>, kClasses> free;
  std::size_t bytes = 0;
};
thread_local Cache cache;

}  // namespace

boost::asio::mutable_buffer RelayBuffer::get() {
  if (!data_) {
    auto& list = cache.free[classOf(size_)];
    if (!list.empty()) {
      data_ = std::move(list.back());
      list.pop_back();
      cache.bytes -= size_;
    } else {
      data_.reset(new std::byte[size_]);  // not zeroed: only what a read fills is touched
    }
  }
  return {data_.get(), size_};
}

void RelayBuffer::afterRead(std::size_t n) {
  if (n == size_) {
    if (size_ < kMaxSize) {
      release();
      size_ *= 2;
    }
    return;
  }
  release();
  if (n <= size_ / 4 && size_ > kMinSize) size_ /= 2;
}

void RelayBuffer::release() {
  if (!data_) return;
  if (cache.bytes + size_ <= kCacheBytes) {
    cache.free[classOf(size_)].push_back(std::move(data_));
    cache.bytes += size_;
  }
  data_.reset();
}

}  // namespace tovan::socks5
