#pragma once
// The node's side of "kcp": one UDP socket, sessions told apart by the client's address.
#include "node/node_listener.hpp"

namespace tovan::testnode {

std::shared_ptr<NodeListener> makeKcpListener(net::any_io_executor ex, ListenerOptions options,
                                              ViolationSink violation);

}  // namespace tovan::testnode
