#include "client/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async_test_util.hpp"
#include "client/wire_test_util.hpp"

namespace tovan::client {
namespace {

// In memory: reads hand out at most `chunk` bytes each, so frames must survive short reads;
// each write is kept apart, so the two writes of a frame show.
class MemoryConnection : public transport::Connection {
 public:
  MemoryConnection(net::any_io_executor ex, Bytes in, std::size_t chunk) : ex_(ex), in_(std::move(in)), chunk_(chunk) {}

  net::any_io_executor executor() override { return ex_; }
  net::awaitable<Result<>> shutdownSend() override { co_return Result<>{}; }
  void close() noexcept override {}
  std::string localAddress() const override { return {}; }
  std::string remoteAddress() const override { return {}; }

  std::vector<Bytes> writes;
  std::size_t unread() const { return in_.size() - off_; }

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override {
    if (off_ == in_.size()) co_return Error::from(net::error::eof);
    std::size_t n = std::min({buf.size(), chunk_, in_.size() - off_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override {
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    writes.emplace_back(p, p + buf.size());
    co_return Result<>{};
  }

 private:
  net::any_io_executor ex_;
  Bytes in_;
  std::size_t off_ = 0;
  std::size_t chunk_;
};

TEST(FrameTest, SendWritesBigEndianLengthThenPayloadAsTwoWrites) {
  struct Case {
    std::size_t size;
    Bytes wantHeader;
    std::size_t wantWrites;
  };
  for (auto c : {Case{0, {0, 0, 0, 0}, 1}, Case{1, {0, 0, 0, 1}, 2}, Case{300, {0, 0, 0x01, 0x2c}, 2},
                 Case{1048576, {0x00, 0x10, 0x00, 0x00}, 2}, Case{1048577, {0x00, 0x10, 0x00, 0x01}, 2}}) {
    SCOPED_TRACE(c.size);
    net::io_context ioc;
    MemoryConnection conn(ioc.get_executor(), {}, 1);
    Bytes payload(c.size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto r = runFor(ioc, sendDataWithLength(conn, payload), 5s);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(conn.writes.size(), c.wantWrites);
    EXPECT_EQ(conn.writes[0], c.wantHeader);
    if (c.wantWrites == 2) {
      EXPECT_EQ(conn.writes[1], payload);
    }
  }
}

TEST(FrameTest, ReceiveAcceptsUpToOneMebibyteThroughShortReads) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1048576}}) {
    SCOPED_TRACE(size);
    net::io_context ioc;
    Bytes payload(size, 0x5a);
    Bytes wire = header(static_cast<std::uint32_t>(size));
    wire.insert(wire.end(), payload.begin(), payload.end());
    wire.push_back(0xee);  // the next frame's first byte stays unread
    MemoryConnection conn(ioc.get_executor(), wire, size > 1000 ? 4093 : 1);
    auto r = runFor(ioc, receiveDataWithLength(conn), 5s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, payload);
    EXPECT_EQ(conn.unread(), 1u);
  }
}

TEST(FrameTest, ReceiveRefusesAnOversizedFrameBeforeReadingIt) {
  for (std::uint32_t size : {1048577u, 0xffffffffu}) {
    net::io_context ioc;
    Bytes wire = header(size);
    wire.insert(wire.end(), {'x', 'y', 'z'});
    MemoryConnection conn(ioc.get_executor(), wire, 2);
    auto r = runFor(ioc, receiveDataWithLength(conn), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("数据包过大: {} 字节", size));
    EXPECT_EQ(conn.unread(), 3u);
  }
}

TEST(FrameTest, ReceiveFailsOnAnEndInsideTheFrame) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  for (auto& c : {Case{"empty stream", {}}, Case{"inside the header", {0, 0}},
                  Case{"inside the payload", {0, 0, 0, 5, 'a', 'b'}}}) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    MemoryConnection conn(ioc.get_executor(), c.wire, 1);
    auto r = runFor(ioc, receiveDataWithLength(conn), 5s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(net::error::eof)) << r.error().text();
  }
}

}  // namespace
}  // namespace tovan::client
