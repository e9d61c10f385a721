// The daemon's HTTP/1.1 listener: it accepts connections, reads each
// request (the header first, then the body within its route's limit), hands
// it to the router on the blocking pool, and writes the answer, with
// keep-alive. Asio and Beast stay inside http_server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"
#include "server/connection_caps.h"
#include "server/listen.h"
#include "server/router.h"

namespace quarlo {

class HttpServer {
 public:
  struct Options {
    // Threads of the event loop (the caller of serve() is one of them); 0
    // picks from the processor count.
    std::size_t io_threads = 0;
    // Connections beyond this are closed at once: every open connection,
    // upgraded ones included, costs memory and a descriptor. At the cap a
    // keep-alive connection that waits for its next request gives way to a
    // newcomer (server/connection_caps.h).
    std::size_t max_connections = 1024;
    // Open connections from one client address (loopback exempt: the
    // computer's own tools must always get in); the reasoning of the figure
    // is ConnectionCaps::Limits'.
    std::size_t max_connections_per_address = ConnectionCaps::Limits{}.per_address;
    // Called on the event loop when a stop signal arrives. Serving then
    // goes on (without accepting) until every upgraded connection has
    // closed, at most kUpgradedCloseGraceMs, so that they can say goodbye.
    std::function<void()> on_stop_signal;
    // Called once serve() handles the stop signals, before it accepts: a
    // starter that waits for the daemon's "listening" line may signal it
    // at once.
    std::function<void()> on_serving;
    // Caught from bind() on, so one that arrives before serve() is not lost:
    // serve() then stops as soon as it runs. serve()'s own list is used only
    // when this one is empty.
    std::vector<int> stop_signals;
  };
  static constexpr unsigned kUpgradedCloseGraceMs = 2500;

  // How serving ended: a stop signal arrived, stop() was called (neither
  // set), or accepting failed for good.
  struct Ended {
    std::optional<int> signal;
    std::optional<std::string> error;
  };

  // Binds and listens (descriptors close-on-exec); the system's error text
  // when the address cannot be bound.
  static Result<std::unique_ptr<HttpServer>> bind(Router router, const IpAddress& address,
                                                  std::uint16_t port, Options options);
  static Result<std::unique_ptr<HttpServer>> bind(Router router, const IpAddress& address,
                                                  std::uint16_t port) {
    return bind(std::move(router), address, port, Options{});
  }
  // Binds without a route table yet; set_router() must come before serve().
  static Result<std::unique_ptr<HttpServer>> bind(const IpAddress& address, std::uint16_t port,
                                                  Options options);
  void set_router(Router router);
  // Stops serving, then waits for requests still running on the blocking
  // pool to finish.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port the listener got (the system's choice for port 0).
  std::uint16_t port() const;

  // Serves on this thread and the other event-loop threads until stop() or
  // one of `stop_signals` arrives; then the listener is closed and open
  // connections are left as they are.
  Ended serve(const std::vector<int>& stop_signals = {});
  // From any thread, also before serve(): open connections are dropped.
  void stop();
  // From any thread, also before serve(): what a stop signal does (the
  // listener closes, on_stop_signal runs, upgraded connections get
  // kUpgradedCloseGraceMs to close), without a signal in Ended.
  void stop_gracefully();

  // Connections open now, upgraded ones included (for tests and the
  // benchmark).
  std::size_t open_connections() const;
  // Keep-alive connections waiting idle for their next request (for tests).
  std::size_t idle_connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarlo
