// Owned file descriptors. Every descriptor of this program is close-on-exec
// from birth, so nothing leaks into children by accident.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"

namespace quarlo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

// pipe2 with O_CLOEXEC.
Result<PipePair> make_pipe();

// The text of an errno value, for messages ("No such file or directory").
std::string errno_text(int err);

// Writes all of `len` bytes, retrying on EINTR and short writes.
bool write_all(int fd, const void* data, std::size_t len);

// The same on a socket, without SIGPIPE when the peer has gone: a process
// must not die because a client hung up. On failure errno tells why.
bool send_all(int fd, std::string_view bytes);

// For a non-blocking descriptor: writes what fits at once, retrying on
// EINTR; the bytes written, or -1 (errno says why) when nothing could be
// written for another reason than a full buffer.
ssize_t write_now(int fd, std::string_view bytes);

// Writes all of it to a non-blocking descriptor, waiting in poll for room.
// On failure errno tells why.
bool write_all_waiting(int fd, std::string_view bytes);

}  // namespace quarlo
