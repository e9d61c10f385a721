// Downloads measured by the bytes that arrive: a file fetched from a real
// daemon in /fs/download requests of 1 MiB, signed as a phone signs them,
// either directly on one keep-alive connection or carried by something else
// (the end-to-end channel, the relay), and two ways of fetching timed in
// turn so both see the same load of the machine.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "bench_basics.h"
#include "lib/encoding.h"
#include "lib/fd.h"

namespace quarlo::bench {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kDownloadPiece = 1 << 20;

// The phone's and the direct client's allocator keep their MiB-sized
// blocks as the daemon's does, so neither way pays for faulting in fresh
// pages on this side.
inline void keep_large_blocks() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 6 << 20);
#endif
}

// The four headers a phone signs a request with, a fresh nonce each time.
inline HeaderList phone_signature(const unsigned char* sk, const std::string& device,
                                  const std::string& method, const std::string& signed_path) {
  static std::atomic<std::uint64_t> nonce{0};
  const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  const std::string n = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++nonce);
  const std::string message = signature_message(method, signed_path, ts, n);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  return {{"x-device-id", device},
          {"x-timestamp", ts},
          {"x-nonce", n},
          {"x-signature", base64_encode(sig, sizeof sig)}};
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1. Bodies are read straight
// into the reply, so the client costs the same whoever answers.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      die("cannot connect to port " + std::to_string(port));
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  HttpReply request(const std::string& method, const std::string& target, const HeaderList& headers,
                    std::string_view body = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!write_all(fd_.get(), head.data(), head.size()) ||
        !write_all(fd_.get(), body.data(), body.size()))
      die("the server closed the connection");
    // The head, then exactly Content-Length bytes.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    HttpReply r;
    r.status = std::atoi(buf_.c_str() + 9);
    std::string lower = buf_.substr(0, end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("content-length:");
    const std::size_t length =
        cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 15, nullptr, 10);
    buf_.erase(0, end + 4);
    const std::size_t have = std::min(length, buf_.size());
    r.body.resize(length);
    std::copy_n(buf_.data(), have, r.body.data());
    buf_.erase(0, have);
    for (std::size_t got = have; got < length;) {
      const ssize_t n = ::read(fd_.get(), r.body.data() + got, length - got);
      if (n <= 0) die("the server closed the connection");
      got += static_cast<std::size_t>(n);
    }
    return r;
  }

 private:
  void fill() {
    char chunk[1 << 16];
    const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n <= 0) die("the server closed the connection");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  UniqueFd fd_;
  std::string buf_;
};

// The target of one piece of a file in a session's folder.
inline std::string download_target(const std::string& session, const std::string& file,
                                   std::uint64_t offset) {
  return "/fs/download?session=" + session + "&path=" + file + "&offset=" + std::to_string(offset);
}

// A way to fetch one piece: the bytes of the answer's body, or the program
// ends (a figure of a half-working path would mislead).
using FetchPiece = std::function<std::string(std::uint64_t offset)>;

// Fetches a file of `size` bytes piece by piece; MB/s of bytes delivered.
inline double download_mb_per_s(const FetchPiece& fetch, std::uint64_t size) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t off = 0; off < size; off += kDownloadPiece) {
    const std::uint64_t want = std::min(kDownloadPiece, size - off);
    if (fetch(off).size() != want) die("a piece of the download came short");
  }
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(size) / us;
}

// The direct way: /fs/download on one keep-alive connection.
inline FetchPiece direct_download(HttpConnection& c, const unsigned char* sk,
                                  const std::string& device, const std::string& session,
                                  const std::string& file) {
  return [&c, sk, device, session, file](std::uint64_t offset) {
    const std::string target = download_target(session, file, offset);
    auto r = c.request("GET", target, phone_signature(sk, device, "GET", target));
    if (r.status != 200) die("direct download: " + std::to_string(r.status) + " " + r.body);
    return std::move(r.body);
  };
}

struct Medians {
  double ours = 0;
  double peer = 0;
  double ratio() const { return peer > 0 ? ours / peer : 0; }
};

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `runs` figures of each, taken in turn.
inline Medians interleaved_medians(int runs, const std::function<double()>& ours,
                                   const std::function<double()>& peer) {
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(ours());
    b.push_back(peer());
  }
  return {median_of(std::move(a)), median_of(std::move(b))};
}

// A file of `size` bytes (whole MiB) that no compression would shrink to
// nothing: the same bytes each MiB.
inline void write_download_file(const std::string& path, std::uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::string block(kDownloadPiece, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  for (std::uint64_t done = 0; done < size; done += block.size())
    if (!fd || !write_all(fd.get(), block.data(), block.size())) die("cannot write " + path);
}

// Both ways warmed (connections, the page cache), then `size` bytes each
// way `runs` times, in turn: medians of MB/s.
inline Medians compare_downloads(const FetchPiece& ours, const FetchPiece& peer, std::uint64_t size,
                                 int runs) {
  (void)download_mb_per_s(ours, std::min<std::uint64_t>(size, 8 * kDownloadPiece));
  (void)download_mb_per_s(peer, std::min<std::uint64_t>(size, 8 * kDownloadPiece));
  return interleaved_medians(
      runs, [&] { return download_mb_per_s(ours, size); },
      [&] { return download_mb_per_s(peer, size); });
}

// The JSON text of an `http_req` for one piece, signed as the phone signs it.
inline std::string download_request_frame(const unsigned char* sk, const std::string& device,
                                          const std::string& req_id, const std::string& target) {
  nlohmann::json headers = nlohmann::json::object();
  for (auto& [k, v] : phone_signature(sk, device, "GET", target)) headers[k] = v;
  return nlohmann::json{{"type", "http_req"}, {"reqId", req_id}, {"method", "GET"},
                        {"url", target},      {"headers", headers}}
      .dump();
}

// The piece in an `http_res` frame's text: a 200 with a Base64 body. The
// body is taken out as a phone's own JSON reader would, at memory speed
// (Base64 holds no quote), so the figure is the daemon's, not this reader's.
inline std::string piece_of_answer(std::string_view text) {
  constexpr std::string_view kBody = "\"body\":\"";
  constexpr std::string_view kEnd = "\",\"isBase64\":true}";
  const auto at = text.find(kBody);
  if (!text.starts_with(R"({"type":"http_res",)") || text.find(R"("status":200,)") == std::string::npos ||
      at == std::string::npos || !text.ends_with(kEnd) || text.find('"', at + kBody.size()) != text.size() - kEnd.size())
    die("a carried download failed: " + std::string(text.substr(0, 300)));
  const std::string_view b64(text.data() + at + kBody.size(), text.size() - kEnd.size() - at - kBody.size());
  auto bytes = base64_decode(b64);
  if (!bytes) die("a carried piece was not Base64");
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace quarlo::bench
