// A development server that speaks HTTPS, made with OpenSSL in this process
// for the web preview's tests: a fresh self-signed certificate for a name
// that is not "localhost" (so only a verifier that accepts any certificate
// gets through), one thread per connection, requests answered by the test's
// handler on a kept connection until the client ends it. Bytes that do not
// begin a TLS handshake get `plain_answer` (the way development servers tell
// a browser that spoke plain HTTP to an HTTPS port) or a close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

// A self-signed certificate and its private key, as PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate make_test_certificate(const std::string& common_name);

class TlsTestServer {
 public:
  struct Options {
    std::string common_name = "other.example";
    // The answer to a request head received over TLS (the body of a request
    // with Content-Length is read and dropped); an empty answer closes.
    std::function<std::string(const std::string& head)> answer;
    // Written to a connection whose first byte is not a TLS handshake, which
    // is then closed; without it such a connection is closed at once.
    std::optional<std::string> plain_answer;
    // Listen on this port of 127.0.0.1 (0: any free port).
    std::uint16_t port = 0;
  };
  explicit TlsTestServer(Options options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted, and those among them that completed a handshake.
  std::size_t connections() const { return connections_.load(); }
  std::size_t handshakes() const { return handshakes_.load(); }
  std::vector<std::string> requests() const;
  // Stops accepting and closes the listener (connections already open go on).
  void stop_listening();

 private:
  void accept_loop();
  void serve(UniqueFd conn);

  Options options_;
  void* ctx_ = nullptr;  // SSL_CTX
  UniqueFd listener_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0}, handshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace quarlo::test
