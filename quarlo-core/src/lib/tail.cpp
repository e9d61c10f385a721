#include "lib/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/fd.h"
#include "lib/lines.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

bool read_exactly(int fd, char* out, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const ssize_t got = ::pread(fd, out, len, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file shrank meanwhile
    out += got;
    len -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The bytes from the start of the last `n` lines to the end; nothing when
// the file cannot be read. n is at least 1.
std::optional<std::string> tail_text(const std::string& path, std::size_t n,
                                     std::size_t max_bytes) {
  // Not blocking: a FIFO put in the file's place must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto end = static_cast<std::uint64_t>(st.st_size);

  // Blocks from the end backwards; together they hold [pos, end).
  std::vector<std::string> blocks;
  std::uint64_t pos = end;
  std::size_t feeds = 0;
  std::optional<std::uint64_t> lowest_feed;
  std::optional<std::uint64_t> start;
  while (!start) {
    if (pos == 0) {
      start = 0;
      break;
    }
    if (end - pos >= max_bytes) {
      // The oldest wanted line begins beyond the limit: keep only whole
      // lines, those after the earliest line feed seen.
      if (!lowest_feed) return {};
      start = *lowest_feed + 1;
      break;
    }
    const std::uint64_t room = max_bytes - (end - pos);
    const std::uint64_t len = std::min<std::uint64_t>({kTailBlockBytes, pos, room});
    std::string block(static_cast<std::size_t>(len), '\0');
    if (!read_exactly(fd.get(), block.data(), block.size(), pos - len)) return {};
    pos -= len;
    // Line feeds from the block's end towards its start.
    std::size_t scan = block.size();
    while (scan > 0) {
      const void* hit = ::memrchr(block.data(), '\n', scan);
      if (!hit) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
      scan = at;
      const std::uint64_t abs = pos + at;
      // The file's final line feed ends its last line; it starts none.
      if (abs + 1 == end) continue;
      lowest_feed = abs;
      if (++feeds == n) {
        start = abs + 1;
        break;
      }
    }
    blocks.push_back(std::move(block));
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(end - *start));
  std::size_t skip = static_cast<std::size_t>(*start - pos);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const std::size_t drop = std::min(skip, it->size());
    text.append(*it, drop, std::string::npos);
    skip -= drop;
    std::string().swap(*it);  // hold each block only once
  }
  return text;
}

}  // namespace

std::vector<std::string> read_last_lines(const std::string& path, std::size_t n,
                                         std::size_t max_bytes) {
  if (n == 0) return {};
  auto text = tail_text(path, n, max_bytes);
  // A start just after a line feed is a character boundary, so the test
  // holds for what was read exactly as it would for the whole file.
  if (!text || !is_valid_utf8(*text)) return {};
  return collect_lines(*text);
}

std::optional<std::vector<std::string>> read_last_lines_lossy(const std::string& path,
                                                              std::size_t n,
                                                              std::size_t max_bytes) {
  if (n == 0) return std::vector<std::string>{};
  auto text = tail_text(path, n, max_bytes);
  if (!text) return std::nullopt;
  if (!is_valid_utf8(*text)) *text = utf8_lossy(*text);
  return collect_lines(*text);
}

}  // namespace quarlo
