// The longer texts of the command tree: the root help's closing text, the
// long help pages that `--help` shows in place of a short line, and the
// example blocks. Short help lines stand beside their commands in
// command_tree.cpp.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace quarlo::cli::tree_text {

inline constexpr std::string_view kRootAbout = "Drive your terminal agents from your phone.";

// The attach client's leave keys, as the help names them.
inline constexpr std::string_view kLeaveKeys = "Ctrl-\\ twice";

// The getting-started text. A step is its words and command; lines under a
// step are indented further. "{LEAVE}" stands for the leave keys.
inline constexpr std::string_view kAloneLine =
    "Run `quarlo` alone to manage everything full-screen (or add `--no-tui`).";
inline constexpr std::string_view kManagedParagraph =
    "On this computer the Quarlo app keeps it running and up to date — keep the app open;\n"
    "there is nothing to install, start or update from here.";
inline constexpr std::string_view kGettingStarted = "Getting started:";
inline constexpr std::string_view kTurnOffLines =
    "Turn it off with `quarlo stop`, get the newest version with `quarlo update`,\n"
    "remove it with `quarlo uninstall`.";
inline constexpr std::string_view kClosingLines =
    "Something wrong? `quarlo doctor` checks everything and says how to fix it.\n"
    "More on any command: quarlo <command> --help";

struct StepLine {
  std::string_view words;
  std::string_view command;  // may be empty
};
struct Step {
  StepLine line;
  std::array<StepLine, 1> under;  // an empty `words` means none
};
inline constexpr Step kSetUpStep = {{"Set it up and start it", "quarlo start"}, {}};
inline constexpr std::array<Step, 4> kCommonSteps = {{
    {{"Pair your phone (same Wi-Fi)", "quarlo pair"},
     {{{"From anywhere", "quarlo cloud login, then quarlo remote on"}}}},
    {{"Start a session", "quarlo session new --name build"}, {}},
    {{"Open it in this terminal", "quarlo session attach build"},
     {{{"Leave it running: press {LEAVE}.", ""}}}},
    {{"End it", "quarlo session quit build"}, {}},
}};

// The program's legal notice: the last paragraph of the root help, and what
// `notice` prints.
inline constexpr std::string_view kLegalNotice =
    "quarlo comes with no warranty of any kind, to the extent the law allows; you use it at your "
    "own risk. You may use, copy and share it under the terms of the licence given in its README.";

// Long help pages: three paragraphs each.
inline constexpr std::string_view kStartLong =
    "Set quarlo up to run in the background, and start it.\n\n"
    "The first time, it is set up to start by itself whenever this computer starts; pair your "
    "phone afterwards with `quarlo pair`, when you're ready. After that, `start` turns it back on "
    "after a `stop`, and running it again while it runs changes nothing.\n\n"
    "The standalone server package only; on a Mac the app starts it.";
inline constexpr std::string_view kUpdateLong =
    "Install the newest version of quarlo.\n\n"
    "Downloads it, checks its signature, switches over and restarts — your sessions keep running. "
    "If the new version does not start within 20 seconds, the previous one is put back.\n\n"
    "The standalone server package only; on a Mac the app updates itself.";
inline constexpr std::string_view kUninstallLong =
    "Remove quarlo from this computer.\n\n"
    "It stops, your sessions end and the program is deleted. Your paired phones are remembered in "
    "case you install it again — add `--forget-devices` to forget them too. Asks first; `--yes` "
    "skips the question (for scripts).\n\n"
    "The standalone server package only; on a Mac, remove the app instead.";
inline constexpr std::string_view kPairLong =
    "Pair a phone with this computer.\n\n"
    "Shows a QR code — open the quarlo app on your phone and scan it. Your phone must be on the "
    "same network as this computer. The code works once, for 15 minutes; run this again for "
    "another phone.\n\n"
    "Over SSH, make the window at least 80 columns wide and 30 lines tall so the whole code fits.";
inline constexpr std::string_view kDoctorLong =
    "Check that this computer is set up for your phone.\n\n"
    "Checks that quarlo is running and starts by itself, that your phone can reach this computer, "
    "that sessions can open, and whether a cloud account is linked. Every problem comes with the "
    "step that fixes it.\n\n"
    "Exits with status 1 when any check fails, so scripts can rely on it.";

// An example: a command line and an optional comment shown after it.
using Example = std::pair<std::string_view, std::string_view>;

}  // namespace quarlo::cli::tree_text
