// The failure of a blocking read or write: what kind it was (callers tell a
// timed-out peer from a vanished one) and its one-line text.
#pragma once

#include <string>
#include <utility>

#include "lib/fd.h"

namespace quarlo {

struct IoError {
  enum class Kind {
    kOs,             // an operating-system error; `os_errno` holds it
    kInvalidInput,   // refused before reaching the system (a path too long)
    kInvalidData,    // the peer sent something that cannot be a frame
    kUnexpectedEof,  // the peer closed the stream
    kTimedOut,       // a deadline passed
  };

  Kind kind = Kind::kOs;
  int os_errno = 0;
  std::string text;

  // From errno; the text is the system's description of it.
  static IoError from_errno(int err) { return {Kind::kOs, err, errno_text(err)}; }
  static IoError invalid_input(std::string text) {
    return {Kind::kInvalidInput, 0, std::move(text)};
  }
  static IoError invalid_data(std::string text) { return {Kind::kInvalidData, 0, std::move(text)}; }
  static IoError unexpected_eof() { return {Kind::kUnexpectedEof, 0, "unexpected end of stream"}; }
  static IoError timed_out() { return {Kind::kTimedOut, 0, "timed out"}; }
};

}  // namespace quarlo
