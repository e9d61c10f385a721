// The check of the `quarlo` program the desktop ships in `resources/quarlo`
// before the in-process daemon uses it as its session host: it must be a
// regular executable file, not a link, whose SHA-256 equals the digest
// fixed into this build when the program was copied beside it. This
// system has no code signatures to consult, so the digest alone decides.
//
// Runs once per daemon start on the caller's thread; keeps no state. The
// file is hashed through the descriptor whose identity was checked against
// the path, so a program swapped in between is refused, not trusted.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo::desktop {

// The hex SHA-256 of the `quarlo` this build placed at `resources/quarlo`
// beside the desktop program (generated at build time).
std::string_view built_in_tool_pin();

inline constexpr std::string_view kAcceptedByPin = "hash pin";

struct AcceptedTool {
  std::string path;          // as given
  std::string_view method;   // kAcceptedByPin
};

// Accepted, or refused with one reason:
//   "missing, a symlink, relative or not executable"
//   "this build has no pin for the bundled tool"   (not 64 hex digits)
//   "bundled tool missing" / "bundled tool is not a regular file"
//   "bundled tool unreadable"
//   "bundled tool changed while being checked"
//   "bundled tool does not match this build's hash pin"
// The pin's letters may be of either case.
Result<AcceptedTool> check_shipped_tool(const std::string& path, std::string_view pin);

}  // namespace quarlo::desktop
