// A fake relay hub for the relay tunnel's tests: a WebSocket server on a
// free loopback port (plain or TLS) that accepts the upgrade at
// GET /api/relay/tunnel, or refuses it with a scripted status, or holds it
// unanswered, and records every upgrade's headers. Each accepted
// connection becomes a handle the test drives from its own thread: the next
// message, send a text or a ping, close with or without a code, go silent,
// drop the TCP connection, stop reading, and the pings and pongs it saw.
//
//   test::FakeRelayHub hub;
//   auto c = hub.next_connection();
//   EXPECT_EQ(c->next_message(), R"({"caps":["stream"],"type":"hello"})");
//   c->send_text(R"({"type":"ready"})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace quarlo::test {

struct HubUpgrade {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::string> header(const std::string& name) const;
};

class FakeRelayHub {
 public:
  struct Options {
    int refuse_status = 0;      // not 0: every upgrade answered with it
    bool hold_upgrade = false;  // read the upgrade, never answer it
    // Serve TLS with this context (its certificate and key set).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Plays the hub on its own, for a daemon driven from outside: answers
    // the tunnel's hello with hello_ack and ready, and bridges phones to the
    // newest tunnel connection. A WebSocket to /phone/<path> becomes a
    // stream opened at /<path> (ws_open, then ws_data and ws_close both
    // ways, binary messages as Base64 with isBinary); an HTTP request to
    // /phone-http/<path> becomes an http_req whose answer, whole or
    // streamed, is the HTTP answer. Tunnel messages are then not kept for
    // next_message().
    bool bridge = false;
  };

  class Connection {
   public:
    virtual ~Connection() = default;
    // The next text or binary message, nothing when none comes in time or
    // the connection ended.
    virtual std::optional<std::string> next_message(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    virtual void send_ping(std::string payload) = 0;
    // A close frame with the code, or an empty one.
    virtual void close(std::optional<std::uint16_t> code) = 0;
    // Stops reading and sending: no pongs either.
    virtual void go_silent() = 0;
    // Reads nothing more after the message under way, not even pings: what
    // the other side sends backs up in its socket until the hub ends.
    virtual void stop_reading() = 0;
    // Ends the TCP connection without a close frame.
    virtual void drop() = 0;
    // Sends one text message of `total` bytes as fragments of one reused
    // buffer of `piece` bytes.
    virtual void send_large_text(std::size_t total, std::size_t piece) = 0;
    virtual std::size_t pings() const = 0;
    virtual std::vector<std::string> pongs() const = 0;
    // True once the other side has gone (a read failed).
    virtual bool ended() const = 0;
    virtual bool wait_ended(std::chrono::milliseconds limit) const = 0;
    // When the upgrade request arrived: no later than the client's open.
    virtual std::chrono::steady_clock::time_point opened_at() const = 0;
    virtual std::chrono::steady_clock::time_point ended_at() const = 0;
  };

  FakeRelayHub() : FakeRelayHub(Options{}) {}
  explicit FakeRelayHub(Options options);
  ~FakeRelayHub();
  FakeRelayHub(const FakeRelayHub&) = delete;
  FakeRelayHub& operator=(const FakeRelayHub&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), the cloud base address a tunnel
  // is given.
  std::string base_url() const;

  // TCP connections accepted so far, upgrades read so far.
  std::size_t accepted() const;
  std::vector<HubUpgrade> upgrades() const;
  // The n-th WebSocket connection (from 0), waited for.
  std::shared_ptr<Connection> connection(std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::size_t connection_count() const;
  bool wait_accepted(std::size_t n, std::chrono::milliseconds limit) const;
  // Upgrades held unanswered that the client has given up on.
  std::size_t held_dropped() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A test certificate authority and certificates it signs, made with
// OpenSSL's X509 functions. Contexts are for the fake hub (server) and for
// the tunnel (a client that trusts the test CA).
struct TestPki {
  TestPki();
  // A server context whose certificate names these hosts (IP addresses as
  // IP entries).
  std::shared_ptr<boost::asio::ssl::context> server_context(
      const std::vector<std::string>& names) const;
  // A client context that trusts the test CA, with peer verification on.
  std::shared_ptr<boost::asio::ssl::context> client_context() const;

  std::string ca_pem;
  std::string ca_key_pem;
};

}  // namespace quarlo::test
