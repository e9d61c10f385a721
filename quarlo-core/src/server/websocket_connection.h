// The upgraded connection of a WebSocket route. This header shows Beast and
// Asio: include it only where the socket is driven (the HTTP server and the
// session socket loop).
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>

#include "server/router.h"

namespace quarlo {

using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct WebSocketConnection {
  explicit WebSocketConnection(WebSocketStream s) : ws(std::move(s)) {}
  WebSocketStream ws;
  // Keep for as long as the connection is open: the server waits for open
  // connections when it stops.
  std::shared_ptr<void> open_count;
};

}  // namespace quarlo
