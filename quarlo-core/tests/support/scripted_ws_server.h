// A WebSocket server on a free loopback port whose every connection a test
// scripts: the upgrade request is read and recorded, then either refused
// with an HTTP status or accepted, and the accepted stream is handed to the
// test's handler on a thread of its own (synchronous Beast calls). A handler
// may hold (neither reading nor writing) until released or until the client
// goes away.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

struct ScriptedUpgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedWsServer {
 public:
  using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  using Handler = std::function<void(Stream&)>;
  struct Options {
    // Not 0: every upgrade is answered with this status and no upgrade.
    int refuse_status = 0;
    // The upgrade is read but never answered; the handler is not called.
    bool never_answer = false;
  };
  explicit ScriptedWsServer(Handler handler) : ScriptedWsServer(std::move(handler), Options{}) {}
  ScriptedWsServer(Handler handler, Options options);
  ~ScriptedWsServer();
  ScriptedWsServer(const ScriptedWsServer&) = delete;
  ScriptedWsServer& operator=(const ScriptedWsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<ScriptedUpgrade> upgrades() const;
  // Connections whose handler (or hold) has ended.
  std::size_t finished() const;
  // What each handler noted, in the order noted.
  std::vector<std::string> notes() const;
  void note(std::string text);

  // For handlers: waits until release() (true) or until the client closes
  // its side or the server stops (false).
  bool hold(Stream& ws);
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  Options options_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<ScriptedUpgrade> upgrades_;
  std::vector<std::string> notes_;
  std::size_t finished_ = 0;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace quarlo::test
