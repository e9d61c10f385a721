// The session commands' shared rules: finding a live session by id or by
// the name the app shows, naming it, one-line descriptions for choice lists,
// generated ids, and starting a session through the daemon. The full-screen
// view and the simple menu start sessions through run_session_new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"
#include "session_backend/native.h"

namespace quarlo::cli {

// A lookup's outcome: the session, none, or several with these ids.
struct SessionNotFound {};
struct SessionsAlike {
  std::vector<std::string> ids;
};
using SessionLookup = std::variant<NativeSession, SessionNotFound, SessionsAlike>;

SessionLookup find_session(std::string_view text, const std::vector<NativeSession>& sessions);
// The user text of a failed lookup of `text`.
std::string session_lookup_error_text(std::string_view text, const SessionLookup& outcome);

// The name when it has one, else the id.
std::string session_display_name(const NativeSession& session);
// "<display name> [<id>] · <agent> · <root>", the parts it has.
std::string session_line(const NativeSession& session);

// Ids made by `session new` when its name cannot be the id.
inline constexpr std::string_view kGeneratedIdPrefix = "cli-";
inline constexpr std::string_view kGeneratedIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// The first candidate from `seed` that no live session has: "cli-" and six
// characters, the seed's base-36 digits from the least significant; a taken
// one moves the seed on by seed * 6364136223846793005 + 1.
std::string session_id_candidates(std::uint64_t seed, const std::vector<std::string>& live_ids);
// The time in nanoseconds since the epoch XOR the process id shifted by 32.
std::uint64_t session_id_seed();

struct SessionNewRequest {
  std::optional<std::string> name;
  std::optional<std::string> agent;
  std::vector<std::string> folders;  // at most 8
  std::vector<std::string> devices;
  std::optional<std::uint16_t> port;
  bool attach = false;
};

struct SessionNewResult {
  std::string id;
  std::string agent;
  std::string folder;  // where it starts, as the daemon resolved it
  std::optional<std::string> warning;
};

// Starts a session; the error is the user text.
Result<SessionNewResult> run_session_new(const SessionNewRequest& request);

// The lines of a started session: a warning on standard error, then where
// it started and how to open it.
void print_session_started(const SessionNewResult& result);

// The commands: the listing, a start with its lines (and the attach it asks
// for), and opening a session named or chosen, in place of this process.
int list_sessions_command();
int session_new_command(const SessionNewRequest& request);
[[noreturn]] void session_attach_command(const std::optional<std::string>& session);

}  // namespace quarlo::cli
