#include "client/client.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/tunnel_session.hpp"
#include "doh/doh_resolver.hpp"
#include "fakedns/fake_dns.hpp"
#include "routing/router.hpp"
#include "transport/h2c/h2c_transport.hpp"
#include "transport/kcp/kcp_transport.hpp"
#include "transport/quic/quic_transport.hpp"
#include "transport/tcp/tcp_transport.hpp"
#include "transport/tcp_stream.hpp"
#include "transport/ws/ws_transport.hpp"

namespace tovan::client {

using net::ip::tcp;

namespace {

std::unique_ptr<routing::Router> makeRouter(const config::RoutingConfig& r, logger::Logger& log) {
  if (r.BuiltinMode && !r.RoutingMode.empty()) return routing::NewBuiltinRouterWithMode(r.RoutingMode, log);
  if (r.BuiltinMode) {
    std::string chinese = routing::IsValid(r.ChineseAction) ? r.ChineseAction : "direct";
    std::string foreign = routing::IsValid(r.ForeignAction) ? r.ForeignAction : "proxy";
    auto router = routing::NewBuiltinRouter(chinese, foreign, log);
    log.info("内置路由器已启用 - 中国: {}, 国外: {}", chinese, foreign);
    return router;
  }
  if (!r.Rules.empty()) {
    auto router = routing::NewRouter(r, log);
    log.info("路由器已初始化，规则数: {}", r.Rules.size());
    return router;
  }
  log.info("未配置路由规则，将使用默认代理模式");
  return nullptr;
}

}  // namespace

Client::Client(config::Config config)
    : config_(std::move(config)),
      logger_(config_.LogLevel),
      router_(makeRouter(config_.Client.Routing, logger_)),
      dohResolver_(std::make_unique<doh::Resolver>()) {}

Client::~Client() = default;

void Client::registerTransports() {
  const auto& path = config_.Client.WSPath;
  factory_.registerTransport("tcp", std::make_shared<transport::tcp::TCPTransport>());
  factory_.registerTransport("ws", std::make_shared<transport::ws::WSTransport>(path));
  factory_.registerTransport("h2c", std::make_shared<transport::h2c::H2CTransport>(path));
  factory_.registerTransport("kcp", std::make_shared<transport::kcp::KCPTransport>());
  factory_.registerTransport("quic", std::make_shared<transport::quic::QUICTransport>());
  logger_.info("已注册传输协议: [{}]", fmt::join(factory_.list(), " "));
}

Result<> Client::Start(std::vector<net::any_io_executor> workers) {
  if (workers.empty()) return Error("no worker to run on");
  placer_ = std::make_shared<ConnectionPlacer>(std::move(workers));
  return start();
}

Result<> Client::start() {
  logger_.info("启动 Tovan 客户端...");
  auto fake = config::ParseFakeDNSConfig(config_.Client.FakeDNS);
  if (fake.Enabled) {
    auto address = fmt::format("{}:{}", fake.ListenAddr, fake.ListenPort);
    fakeDNS_ = fakedns::FakeDNS::New(fake, logger_);
    if (auto r = fakeDNS_->Start(placer_->executor(0), address); !r) logger_.error("启动 FakeDNS 失败: {}", r.error());
    else logger_.info("FakeDNS 服务器启动: {}", address);
  }

  registerTransports();
  bool encrypt = config_.Client.Encrypt;
  if (config_.Client.Protocol == "quic") {
    logger_.info("QUIC 协议检测到，已禁用 Tovan 内部加密（使用 QUIC TLS）");
    encrypt = false;
  }
  logger_.info("客户端配置 - 协议: {}, 服务器地址: {}, 加密: {}", config_.Client.Protocol, config_.Client.ServerAddr,
               encrypt);
  tunnel_ = std::make_unique<TunnelSession>(config_.Client, factory_, *dohResolver_, logger_);
  return startSocks5Server();
}

Result<> Client::startSocks5Server() {
  auto port = config_.Client.Socks5Port;
  auto fail = [&](boost::system::error_code ec, const char* step) {
    return Error::from(ec).wrap(step).wrap(fmt::format("listen tcp 127.0.0.1:{}", port)).wrap("启动 SOCKS5 服务器失败");
  };
  // 0 lets the system choose; anything outside the port range must not wrap to another port.
  if (port < 0 || port > 65535)
    return Error("invalid port").wrap(fmt::format("listen tcp 127.0.0.1:{}", port)).wrap("启动 SOCKS5 服务器失败");

  auto listener = std::make_shared<tcp::acceptor>(placer_->executor(0));
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  if (listener->open(ep.protocol(), ec); ec) return fail(ec, "socket");
  listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (listener->bind(ep, ec); ec) return fail(ec, "bind");
  if (listener->listen(net::socket_base::max_listen_connections, ec); ec) return fail(ec, "listen");
  boundPort_ = listener->local_endpoint(ec).port();

  socks5Listener_ = listener;
  logger_.info("SOCKS5 服务器启动在端口 {}", port);

  socks5::RouteFn route;
  if (router_) {
    route = [router = router_.get()](std::string address) { return router->Route(std::move(address)); };
  }
  handler_ = std::make_unique<socks5::Handler>(
      [this](transport::Connection& client, socks5::Request req) { return handleConnect(client, std::move(req)); },
      std::move(route), config_.Client.EnableUDP);
  // A service that failed to start is never handed over.
  if (fakeDNS_ && fakeDNS_->IsRunning()) handler_->SetFakeDNS(fakeDNS_);

  net::co_spawn(listener->get_executor(), acceptConnections(listener, placer_, stopChan_), logEscaped{"acceptConnections"});
  return Result<>{};
}

net::awaitable<void> Client::acceptConnections(std::shared_ptr<tcp::acceptor> listener,
                                               std::shared_ptr<ConnectionPlacer> placer,
                                               std::shared_ptr<std::atomic<bool>> stopped) {
  // Made up front: when accepting fails for want of descriptors, nothing new should be needed.
  net::steady_timer pause(listener->get_executor());
  for (;;) {
    if (*stopped) {
      logger_.info("SOCKS5 接受连接循环已停止");
      co_return;
    }
    auto [ec, socket, lease] = co_await acceptPlaced(*listener, *placer, 0);
    if (ec) {
      if (*stopped) co_return;
      logger_.debug("接受连接失败: {}", ec.message());
      // Out of descriptors and the like: pause instead of spinning, and keep serving the port.
      pause.expires_after(100ms);
      co_await pause.async_wait(noThrow);
      continue;
    }
    // As Go's sockets are by default: a short reply goes out at once, not after the last ACK.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    net::co_spawn(ex, serveConnection(std::move(socket), std::move(lease)), logEscaped{"serveConnection"});
  }
}

// The lease lives in the frame: the worker counts the connection until it ends.
net::awaitable<void> Client::serveConnection(tcp::socket socket, ConnectionPlacer::Lease) {
  auto r = co_await handler_->Handle(std::make_unique<transport::TcpStream>(std::move(socket)));
  if (!r) logger_.error("处理连接失败: {}", r.error());
}

net::awaitable<Result<socks5::ConnectionPtr>> Client::handleConnect(transport::Connection&, socks5::Request req) {
  co_return co_await tunnel_->handleConnect(std::move(req));
}

Result<> Client::Stop() {
  logger_.info("停止 Tovan 客户端...");
  // The handler keeps its reference, so connections still running find a stopped service, not a dangling one.
  if (auto fake = std::exchange(fakeDNS_, nullptr)) {
    if (auto r = fake->Stop(); !r) logger_.error("停止 FakeDNS 失败: {}", r.error());
    else logger_.info("FakeDNS 服务器已停止");
  }
  if (auto listener = std::exchange(socks5Listener_, nullptr)) {
    *stopChan_ = true;
    std::promise<boost::system::error_code> closed;
    // The acceptor belongs to its worker: close it there, not from this thread.
    net::post(listener->get_executor(), [&closed, listener] {
      boost::system::error_code ec;
      listener->close(ec);
      closed.set_value(ec);
    });
    if (auto ec = closed.get_future().get()) logger_.error("关闭 SOCKS5 监听器失败: {}", ec.message());
    else logger_.info("SOCKS5 服务器已停止");
    stopChan_ = std::make_shared<std::atomic<bool>>(false);
  }
  return Result<>{};
}

}  // namespace tovan::client
