// Opening a session in a terminal window: the body of the page's
// `attach_session`.
//
// Without `force` the session host is first asked for its clients; a
// terminal already attached (a `native` client) answers "alreadyOpen". On
// Linux nothing can find and raise the window that holds a given terminal,
// so an existing window is never brought forward and "focused" never comes.
// Otherwise a one-shot script is written into the private `quarlo-attach`
// folder of the temporary folder, and the first terminal program found on
// the PATH is started detached on it: the script deletes itself, sets the
// window title, runs the shipped `quarlo native-attach -- <id>` and then
// leaves the window to the user's login shell.
//
// Synchronous: it blocks for the client list (the host client's 3 s
// limits) and for the terminal's verdict (about 2 s). Any thread; calls at
// the same time write different scripts (random names, exclusive creation).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

inline constexpr const char* kAttachBadIdText = "That session could not be opened.";
inline constexpr const char* kAttachToolRefusedText =
    "Sessions can't start because part of this app is missing or was changed. Reinstall Quarlo, then "
    "try again.";
inline constexpr const char* kAttachGoneText = "That session is no longer running.";
inline constexpr const char* kAttachWindowFailedText = "A terminal window could not be opened. Please try again.";

// Scripts never run are removed by a later call once they are this old.
inline constexpr std::chrono::seconds kAttachScriptMaxAge{600};
// The display name's limit, in characters.
inline constexpr std::size_t kAttachNameMaxChars = 64;

// The name without control characters, trimmed, cut to 64 characters and
// trimmed at its end again; the session id when nothing is left.
std::string attach_display_name(std::string_view id, const std::optional<std::string>& name);
// "Quarlo — {display name}".
std::string attach_window_title(std::string_view display_name);

// The script's whole text; each value goes in as one single-quoted word.
std::string attach_script_text(std::string_view title, std::string_view program, std::string_view id);

// `quarlo-attach` in TMPDIR (else /tmp) when that path is absolute and of
// ASCII letters, digits, "-", ".", "/" and "_" only; else /tmp/quarlo-attach.
std::string attach_dir_path();

// Prepares the attach folder (made 0700; it must then be a folder, not a
// link, owned by us, without group or other bits), removes its stale
// scripts, and writes the text as a new `attach-<32 hex>.command` of mode
// 0700, flushed to the disk. Returns the script's path; on failure nothing
// is left behind and the error is one line.
Result<std::string> write_attach_script(const std::string& dir, std::string_view text);

// A terminal program and the arguments that make it run the script.
struct TerminalCommand {
  std::string program;            // its name, for log lines
  std::vector<std::string> argv;  // the program's path first
};
// The first of x-terminal-emulator, gnome-terminal, konsole and xterm on
// the environment overlay's PATH; nothing when none is there.
std::optional<TerminalCommand> find_terminal_command(const std::string& script, const std::string& title);

// The whole command. `shipped_tool_refused` is the state of the last start
// of the in-process daemon. Failures are one sentence for the user; the
// details go to the context's lifecycle log as "attach: ..." lines.
Result<std::string> open_session_terminal(const DesktopContext& context, bool shipped_tool_refused,
                                          std::string_view id, const std::optional<std::string>& name,
                                          bool force);

}  // namespace quarlo::desktop
