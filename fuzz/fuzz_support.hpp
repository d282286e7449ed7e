#pragma once
// Helpers the fuzz targets share: an in-memory Connection fed from the fuzzer's bytes, and a way
// to run one coroutine to its end with any escaping exception turned into a crash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "transport/connection.hpp"

namespace tovan::fuzz {

// Reads hand out the input `chunk` bytes at a time (so every split of a field is tried), then
// end with eof; writes are kept. close() makes later reads and writes fail, as a socket does.
class MemoryConnection : public transport::Connection {
 public:
  // What is written goes to `sink` when given (it may outlive the connection).
  MemoryConnection(net::any_io_executor ex, std::span<const std::uint8_t> input, std::size_t chunk,
                   std::vector<std::uint8_t>* sink = nullptr)
      : ex_(std::move(ex)), input_(input), chunk_(std::max<std::size_t>(chunk, 1)), sink_(sink ? sink : &own_) {}

  net::any_io_executor executor() override { return ex_; }
  net::awaitable<Result<>> shutdownSend() override {
    sendShut_ = true;
    co_return Result<>{};
  }
  void close() noexcept override { closed_ = true; }
  std::string localAddress() const override { return "127.0.0.1:1"; }
  std::string remoteAddress() const override { return "127.0.0.1:2"; }

  const std::vector<std::uint8_t>& written() const { return *sink_; }
  std::size_t consumed() const { return pos_; }

 protected:
  net::awaitable<Result<std::size_t>> doReadSome(net::mutable_buffer buf) override {
    if (closed_) co_return Error::from(net::error::operation_aborted);
    if (pos_ == input_.size()) co_return Error::from(net::error::eof);
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::copy_n(input_.data() + pos_, n, static_cast<std::uint8_t*>(buf.data()));
    pos_ += n;
    co_return n;
  }
  net::awaitable<Result<>> doWrite(net::const_buffer buf) override {
    if (closed_ || sendShut_) co_return Error::from(net::error::broken_pipe);
    auto* p = static_cast<const std::uint8_t*>(buf.data());
    sink_->insert(sink_->end(), p, p + buf.size());
    co_return Result<>{};
  }

 private:
  net::any_io_executor ex_;
  std::span<const std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  bool sendShut_ = false;
  std::vector<std::uint8_t>* sink_;
  std::vector<std::uint8_t> own_;
};

// Runs `op` on `io` until nothing is left to do. An exception out of our code is a bug.
template <class Awaitable>
void runToEnd(net::io_context& io, Awaitable op) {
  net::co_spawn(io, std::move(op), [](std::exception_ptr e, auto&&...) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
}

using fuzzing::require;

}  // namespace tovan::fuzz
