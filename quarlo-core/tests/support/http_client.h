// A small HTTP/1.1 client of our own for process tests: one request per
// connection, written whole, the answer read to the end of the stream. It
// knows nothing of the server's code, so it checks the bytes the daemon
// really sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

// A connected TCP socket (close-on-exec, 30 s receive limit); throws when
// the connection fails.
UniqueFd connect_to(const std::string& host, std::uint16_t port);

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with Content-Length
  std::string host = "127.0.0.1";   // an IPv4 or IPv6 address
};

// Throws std::runtime_error when the connection fails or the answer is not
// HTTP.
HttpReply http_call(std::uint16_t port, const HttpCall& call);
HttpReply http_get(std::uint16_t port, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// One connection kept open over several requests (keep-alive), reading
// each answer by its Content-Length.
class HttpConnection {
 public:
  HttpConnection(const std::string& host, std::uint16_t port) : fd_(connect_to(host, port)) {}
  int fd() const { return fd_.get(); }
  bool send(std::string_view bytes);
  // The next answer; a HEAD answer has no body whatever its length says.
  // Throws when the stream ends first.
  HttpReply read_reply(bool head_request = false);
  // True when the server has closed its side (reads nothing more).
  bool closed_by_server();

 private:
  bool fill();
  UniqueFd fd_;
  std::string buf_;
};

// Parses a whole answer (status line, headers, body after the blank line).
HttpReply parse_http_reply(std::string_view raw);
// The request bytes http_call sends.
std::string http_request_bytes(const HttpCall& call);

}  // namespace quarlo::test
