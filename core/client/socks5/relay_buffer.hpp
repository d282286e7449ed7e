#pragma once
// A relay direction's read buffer. It doubles while reads keep filling it, so bulk transfers move
// large chunks, and goes back to its thread's cache when a read leaves the source drained, so an
// idle connection holds none while it waits.
#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace tovan::socks5 {

class RelayBuffer {
 public:
  static constexpr std::size_t kMinSize = 16 * 1024;
  static constexpr std::size_t kMaxSize = 256 * 1024;

  RelayBuffer() = default;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  ~RelayBuffer() { release(); }

  bool held() const { return data_ != nullptr; }
  std::size_t size() const { return size_; }
  // The whole buffer, taken from the cache at the current size if none is held.
  boost::asio::mutable_buffer get();
  const std::byte* data() const { return data_.get(); }
  // After the n bytes read into get() have been passed on: a full read makes the next one
  // larger; a short one means the source is drained for now, so the buffer goes back.
  void afterRead(std::size_t n);
  void release();

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_ = kMinSize;
};

}  // namespace tovan::socks5
