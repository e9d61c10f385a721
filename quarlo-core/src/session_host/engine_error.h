// SessionEngineError: the one failure type of the session backend. Its texts
// are fixed; the routes answer the unavailable kind with 503 and the code
// `session_engine_unavailable`, every other kind with 400.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lib/io_error.h"

namespace quarlo {

class SessionEngineError {
 public:
  // An id outside 1 to 64 characters of A-Z, a-z, 0-9, "-" and "_".
  struct UnsafeId {
    std::string id;
  };
  // No session host program can be run on this computer.
  struct Unavailable {};
  struct Io {
    IoError error;
  };
  // The session host (or the way to it) said no.
  struct Refused {
    std::optional<int> status;
    std::string message;
  };
  using Variant = std::variant<UnsafeId, Unavailable, Io, Refused>;

  SessionEngineError(Variant v) : v_(std::move(v)) {}

  static SessionEngineError unsafe_id(std::string id) { return {UnsafeId{std::move(id)}}; }
  static SessionEngineError unavailable() { return {Unavailable{}}; }
  static SessionEngineError io(IoError e) { return {Io{std::move(e)}}; }
  static SessionEngineError refused(std::string message, std::optional<int> status = std::nullopt) {
    return {Refused{status, std::move(message)}};
  }

  const Variant& kind() const { return v_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&v_);
  }

  // "unsafe session id: <id>", the fixed unavailable sentence,
  // "could not start the session engine: <error>", or
  // "the session engine refused (None): <message>" (Some(<n>) with a status).
  std::string text() const;

 private:
  Variant v_;
};

inline constexpr const char* kSessionEngineUnavailableText =
    "Sessions can't be started on this computer right now. Update Quarlo on the computer, then "
    "try again.";

}  // namespace quarlo
