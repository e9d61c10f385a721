// The file the throughput benches `cat`: printable lines of varying length,
// like a build log, so every path passes the same kind of text.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/fd.h"

namespace quarlo::bench {

struct Payload {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t through_terminal = 0;  // every LF becomes CR LF on the way
};

inline Payload write_payload(const std::string& dir, std::uint64_t bytes) {
  Payload p;
  p.path = dir + "/big.txt";
  std::string chunk;
  unsigned seed = 1;
  std::uint64_t lines = 0;
  while (chunk.size() < (1u << 20)) {
    std::size_t len = 20 + (seed = seed * 1103515245 + 12345) % 110;
    for (std::size_t i = 0; i < len; ++i) chunk += static_cast<char>('!' + (seed + i * 7) % 90);
    chunk += '\n';
  }
  UniqueFd fd(::open(p.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  bool ok = fd.valid();
  while (ok && p.bytes < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - p.bytes));
    ok = write_all(fd.get(), chunk.data(), n);
    for (std::size_t i = 0; i < n; ++i) lines += chunk[i] == '\n';
    p.bytes += n;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", p.path.c_str());
    std::exit(1);
  }
  p.through_terminal = p.bytes + lines;
  return p;
}

}  // namespace quarlo::bench
