#pragma once
// Whole-buffer reads over a Connection, for the fixed-size fields of the wire protocols.
#include "transport/connection.hpp"

namespace tovan::transport {

// Fills buf completely; an end of stream before that is net::error::eof.
inline net::awaitable<Result<>> readFull(Connection& conn, net::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  for (std::size_t got = 0; got < buf.size();) {
    auto n = co_await conn.readSome(net::buffer(p + got, buf.size() - got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Result<>{};
}

}  // namespace tovan::transport
