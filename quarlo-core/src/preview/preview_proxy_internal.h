// What the preview proxy's connection files share (preview_proxy_conn.cpp:
// the listener, the connection loop and the streamed exchange;
// preview_proxy_buffered.cpp: the buffered exchange). Shows Asio; not for
// use outside them and their tests.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "preview/preview_io.h"
#include "preview/preview_proxy.h"
#include "preview/preview_rewrite.h"

namespace quarlo {

// One accepted client connection, owned by its task.
struct PreviewConnection {
  preview_net::tcp::socket client;
  bool peer_is_loopback = false;
  // Received from the client and not yet used: the start of a body, or
  // further pipelined requests.
  std::string buffer;
  // At most one idle upstream connection, with its port, kept from the last
  // buffered exchange; never shared with another client connection.
  std::optional<std::pair<std::uint16_t, preview_net::tcp::socket>> kept_upstream;
  bool first_request = true;
};

// What both exchanges know of a request once it is authorised.
struct ExchangeValues {
  std::uint16_t port = 0;  // the target port, read once for the request
  bool https = false;
  std::optional<std::string> public_origin;
  std::optional<std::string> rewrite_host;
  std::optional<OriginPair> origin_pair;
  bool learn = false;
  bool set_cookie = false;
  // Whether answers may be rewritten (and so held whole).
  bool rewrites() const { return origin_pair || learn; }
};

// Reads one head into text (the bytes after it stay in `buffer`); nothing
// when the stream ends, a read fails, or more than kMaxHeadBytes arrive
// without the blank line. On nothing, `buffer` holds what was read.
boost::asio::awaitable<std::optional<std::string>> read_http_head(preview_net::tcp::socket& stream,
                                                                  std::string& buffer);

// The upstream for the port: through its TLS bridge when one is recorded,
// else connect_upstream. A failure forgets the port's bridge. The daemon's
// own port and the listener's are refused. `room_to_hold` where the answer
// may be held (the grant rewrites pages), as for connect_cloexec.
boost::asio::awaitable<Result<preview_net::tcp::socket, preview_net::error_code>> open_upstream(
    PreviewState& state, std::uint16_t port, bool room_to_hold);

// Shares a large page's scan with the runtime's other loop.
OffloadJob other_loop(PreviewState& state);

// The upstream head: the forwarded request line and the header block with
// its origins and Host rewritten (and, for the streamed exchange, its
// connection closed).
std::string upstream_head(const PreviewRequest& request, const ExchangeValues& values,
                          bool close_upstream);

// The exchanges; each answers whether the client connection stays open.
boost::asio::awaitable<bool> streamed_exchange(PreviewConnection& conn, PreviewState& state,
                                               const PreviewRequest& request,
                                               const ExchangeValues& values);
boost::asio::awaitable<bool> buffered_exchange(PreviewConnection& conn, PreviewState& state,
                                               const PreviewRequest& request,
                                               const ExchangeValues& values,
                                               std::uint64_t content_length);

}  // namespace quarlo
