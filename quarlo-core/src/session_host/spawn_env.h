// The environment every session child starts with: our own environment,
// cleaned of the terminal-multiplexer and nested-session markers, with a
// UTF-8 locale when none is set, the user's login-shell PATH entries first
// and the system terminfo folder reachable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

// The variables a session child starts with (built fresh on every call from
// the environment overlay; only the login-shell probe is cached). A session
// host puts these into the child's otherwise empty environment.
std::map<std::string, std::string> native_session_env();

// The locale asked for when LANG or LC_ALL is absent: en_US.UTF-8 when that
// locale is installed, else C.UTF-8, so no shell starts with a warning.
std::string session_locale();

// The user's shell: SHELL when it is set and text (an empty value too),
// else /bin/sh.
std::string user_shell();

// Runs the user's login shell once (`SHELL`, else /bin/sh) to learn the PATH
// its profile sets up; gives up after 5 s. Nothing when the shell cannot be
// started, prints no marked PATH or hangs. Not cached: native_session_env
// caches it for the process.
std::optional<std::string> probe_login_shell_path();

// A launcher that has probed the login-shell PATH hands it to the session
// hosts it starts in this variable (empty: probed, nothing found), so that
// a host skips its own probe of about 35 ms. Never reaches a session child.
inline constexpr std::string_view kLoginPathVariable = "QUARLO_LOGIN_SHELL_PATH";

// The descriptor of a pipe on which the launcher waits for one byte: the
// host writes it once it listens, so no launcher polls the socket.
inline constexpr std::string_view kHostReadyFdVariable = "QUARLO_HOST_READY_FD";

// The login-shell PATH for this process: the handed-down variable when it is
// set, else one probe per process (the first caller waits for it).
std::optional<std::string> login_shell_path();

// Login-shell entries first, then the inherited ones; empty entries and
// repeats dropped (the first kept).
std::string merge_path_lists(std::string_view login, std::string_view inherited);

// The value with /usr/share/terminfo appended when none of its entries is it.
std::string with_system_terminfo(std::string_view current);

}  // namespace quarlo
