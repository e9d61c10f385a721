// One bridged WebSocket stream between a phone and a local WebSocket.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devices/relay_exec_internal.h"

namespace quarlo::relay_detail {

// UNFINISHED: the bridge to the local WebSocket comes with the stream
// issue; until then an accepted stream ends at once with 1011.
asio::awaitable<void> run_loopback_stream(std::shared_ptr<ExecCore> core, StreamJob job) {
  if (!release_stream(*core, job.streamId, job.generation)) co_return;
  OuterFrame closed = WsCloseOut{job.streamId, 1011, "not built yet"};
  auto [ec] = co_await core->outgoing->async_send(boost::system::error_code{}, std::move(closed),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace quarlo::relay_detail
