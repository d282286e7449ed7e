#pragma once
// A connection to the node (or a plain TCP peer) presented as a byte stream.
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

#include "base/async.hpp"

namespace tovan::transport {

class Connection {
 public:
  virtual ~Connection() = default;

  virtual net::any_io_executor executor() = 0;  // its strand: post here from outside

  // At most buf.size() bytes; a clean end is net::error::eof on every transport.
  // The read deadline, if set, races the read; missing it fails the read with timed_out.
  net::awaitable<Result<std::size_t>> readSome(net::mutable_buffer buf) {
    beforeRead();
    return withDeadline(doReadSome(buf), readDeadline_);
  }
  // All of buf, or an error. A missed write deadline closes the connection.
  net::awaitable<Result<>> write(net::const_buffer buf);
  // head, then body, as write() does each: one write on a byte stream (the same bytes on the
  // wire), two where each write is a message of its own (WebSocket).
  net::awaitable<Result<>> write(net::const_buffer head, net::const_buffer body);

  // Completes once bytes are there to read, under the read deadline like readSome; the end of
  // the stream and failures are reported here or by the readSome that follows. A relay waits here
  // holding no buffer, so an idle connection costs none. Transports that cannot tell complete at
  // once, and readSome waits.
  net::awaitable<Result<>> waitReadable() {
    beforeRead();
    return withDeadline(doWaitReadable(), readDeadline_);
  }

  virtual net::awaitable<Result<>> shutdownSend() = 0;  // we send no more; reading goes on
  // Whether shutdownSend tells the peer anything; false where the transport has no half-close.
  virtual bool carriesHalfClose() const { return true; }
  virtual void close() noexcept = 0;  // at once, idempotent; pending operations end with operation_aborted

  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;

  // Go-style absolute deadlines; time_point::max() means none.
  void setDeadline(Clock::time_point t) { readDeadline_ = writeDeadline_ = t; }
  void setReadDeadline(Clock::time_point t) { readDeadline_ = t; }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_ = t; }
  Clock::time_point readDeadline() const { return readDeadline_; }
  Clock::time_point writeDeadline() const { return writeDeadline_; }

 protected:
  virtual net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) = 0;
  virtual net::awaitable<Result<>> doWrite(net::const_buffer buf) = 0;
  // Byte streams override this with one gathered write.
  virtual net::awaitable<Result<>> doWrite(net::const_buffer head, net::const_buffer body) {
    if (auto w = co_await doWrite(head); !w) co_return w;
    co_return co_await doWrite(body);
  }
  virtual net::awaitable<Result<>> doWaitReadable() { co_return Result<>{}; }
  // Transports whose every read or write carries its own deadline set it here.
  virtual void beforeRead() {}
  virtual void beforeWrite() {}

 private:
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
};

inline net::awaitable<Result<>> Connection::write(net::const_buffer buf) {
  beforeWrite();
  auto r = co_await withDeadline(doWrite(buf), writeDeadline_);
  if (!r && r.error().is(net::error::timed_out)) close();  // a half-written stream is useless
  co_return r;
}

inline net::awaitable<Result<>> Connection::write(net::const_buffer head, net::const_buffer body) {
  beforeWrite();
  auto r = co_await withDeadline(doWrite(head, body), writeDeadline_);
  if (!r && r.error().is(net::error::timed_out)) close();
  co_return r;
}

}  // namespace tovan::transport
