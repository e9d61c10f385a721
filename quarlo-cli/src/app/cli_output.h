// What the command line writes, and how it ends.
//
// Every write of a command goes through cli_out or cli_err. A reader that
// went away (`quarlo logs | head -1`) is not a failure: EPIPE on either
// stream ends the process at once with status 0 and nothing more printed.
// The daemon (`server`) never writes through these: its log lines go
// through log_out/log_err, which carry on when a log reader goes away.
//
// While a full-screen view holds the terminal it registers a restorer here;
// every way out below (an error, a reader gone, an internal failure) runs it
// first, so the last message lands on the user's own screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarlo::cli {

// Exit statuses of the program besides a command's own.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// An uncaught exception: a bug, reported as "quarlo: internal failure: ...".
inline constexpr int kExitInternalFailure = 70;

void cli_out(std::string_view text);
void cli_err(std::string_view text);

// "quarlo: ", the message and a line break on standard error, then status 1.
[[noreturn]] void exit_with_error(std::string_view message);

// Ends the process now with `status`, without running destructors: a command
// may leave threads behind (a blocked read of standard input). The terminal
// restorer runs first.
[[noreturn]] void exit_now(int status);

// The function that gives the terminal back (raw mode off, main screen,
// cursor shown), or nullptr once it is given back. It must be callable from
// any thread, more than once.
void set_terminal_restorer(void (*restore)());
// Runs the registered restorer, if any, once.
void run_terminal_restorer();

// One line of standard input, read a byte at a time so nothing after it is
// taken from a terminal in its normal mode; nothing at its end or on an
// error.
std::optional<std::string> read_input_line();

// Reports an uncaught exception as an internal failure (status 70).
void install_internal_failure_handler();

}  // namespace quarlo::cli
