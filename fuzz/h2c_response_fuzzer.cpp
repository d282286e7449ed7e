// The h2c transport's reading of the node's answer to the upgrade request. A loopback listener in
// the same process answers each dial with the fuzzer's bytes, so the transport runs unchanged.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.hpp"
#include "transport/h2c/h2c_transport.hpp"

using namespace tovan;
using tcp = net::ip::tcp;

namespace {

struct Loopback {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
};

Loopback& loopback() {
  static Loopback* l = new Loopback;
  return *l;
}

net::awaitable<void> answer(tcp::acceptor& acceptor, std::string reply) {
  auto [ec, sock] = co_await acceptor.async_accept(noThrow);
  if (ec) co_return;
  net::streambuf request;
  auto [rec, rn] = co_await net::async_read_until(sock, request, "\r\n\r\n", noThrow);
  if (rec) co_return;
  (void)co_await net::async_write(sock, net::buffer(reply), noThrow);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char sink[512];
  for (;;) {
    auto [e, n] = co_await sock.async_read_some(net::buffer(sink), noThrow);
    if (e) break;
  }
  // An abortive close leaves no TIME_WAIT behind on a listener dialled thousands of times.
  sock.set_option(tcp::socket::linger(true, 0), ec);
}

net::awaitable<void> dial(std::string address, std::string reply) {
  transport::h2c::H2CTransport transport("/fuzz");
  auto conn = co_await transport.dial(address, Clock::now() + 10s);
  if (!conn) co_return;
  // Whatever came behind the head is handed on, then the stream goes on from the socket: together
  // they are the tail of what the node sent.
  std::string rest;
  char buf[700];
  for (;;) {
    auto n = co_await (*conn)->readSome(net::buffer(buf));
    if (!n) break;
    rest.append(buf, *n);
  }
  fuzzing::require(rest.size() < reply.size(), "the head is not handed on");
  fuzzing::require(reply.compare(reply.size() - rest.size(), rest.size(), rest) == 0, "bytes behind the head");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& l = loopback();
  std::string reply(reinterpret_cast<const char*>(data), size);
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  net::co_spawn(l.io, answer(l.acceptor, reply), rethrow);
  net::co_spawn(l.io, dial(l.address, reply), rethrow);
  l.io.run();
  l.io.restart();
  return 0;
}
