// What the service commands (`start`, `stop`, `restart`, `uninstall`) and
// the service control under them say.
#pragma once

#include <string_view>

namespace quarlo::cli::service_text {

// Refusals.
inline constexpr std::string_view kAppRunsIt =
    "on this computer the Quarlo app runs it — open or quit the app";
inline constexpr std::string_view kAppRemovesIt =
    "on this computer the Quarlo app runs it — to remove it, quit the app and delete it";
inline constexpr std::string_view kNotThePackage =
    "could not start: this copy is not the standalone server package — put an empty `.headless` "
    "file beside the program to run it in the background";
inline constexpr std::string_view kCouldNotStart = "could not start: ";
inline constexpr std::string_view kHoldsControlCharacter = " holds a control character";
inline constexpr std::string_view kOwnPathUnknown = "cannot resolve my own path: ";

// Service control.
inline constexpr std::string_view kAlreadyRunningDirect = "already running";
inline constexpr std::string_view kStartedDirect =
    "started — it keeps running after you close this terminal";
inline constexpr std::string_view kStoppedRightAway = "it stopped right away — see `quarlo logs`";
inline constexpr std::string_view kStoppedDirect =
    "stopped — your phone can't reach this computer until `quarlo start`";
inline constexpr std::string_view kNotRunning = "not running";
inline constexpr std::string_view kNotSetUp = "not set up yet — run `quarlo start`";
inline constexpr std::string_view kRestarted = "restarted";

// `start`.
inline constexpr std::string_view kWelcome =
    "Quarlo is running. When you're ready, run `quarlo pair` to connect your phone.";
inline constexpr std::string_view kNoRestartDirect =
    "It can't start by itself after this computer restarts — run `quarlo start` again then.";
// `doctor` gives the same advice.
inline constexpr std::string_view kWslSystemd =
    "To have it start by itself, add these two lines to /etc/wsl.conf:\n"
    "    [boot]\n"
    "    systemd=true\n"
    "then run `wsl --shutdown` in Windows, reopen this terminal and run `quarlo start` again.";
inline constexpr std::string_view kStartedDirectOutcome =
    "Started — it keeps running after you close this terminal. After this computer restarts, run "
    "`quarlo start` again.";
inline constexpr std::string_view kStartedSystemdOutcome =
    "Started — and it starts by itself again whenever this computer starts.";
inline constexpr std::string_view kRestartedOutcome = "Restarted on the installed version.";
inline constexpr std::string_view kAlreadyRunningOutcome = "Already running — nothing to do.";
inline constexpr std::string_view kSetUpNotStarted = "Set up, not started.";
inline constexpr std::string_view kLingerStep =
    "One more step so it also starts before you log in — run this once:";
inline constexpr std::string_view kEnableLinger = "sudo loginctl enable-linger ";
inline constexpr std::string_view kInstalled = "installed ";
inline constexpr std::string_view kMintedToken = "minted a new pairing token (mode 0600)";
inline constexpr std::string_view kKeptToken =
    "kept the existing pairing token — your devices stay paired";
inline constexpr std::string_view kPairWith = "Pair a phone with:  quarlo pair";

// `stop`.
inline constexpr std::string_view kStoppedSystemd =
    "stopped — your phone can't reach this computer, and it stays off (also after a restart) "
    "until `quarlo start`";

// `uninstall`.
inline constexpr std::string_view kNoQuestionWithoutTerminal =
    "nothing removed — to remove it without a question, run `quarlo uninstall --yes`";
inline constexpr std::string_view kRemoveQuestion = "Remove quarlo from this computer? ";
inline constexpr std::string_view kRemoveExplained =
    "It stops, your sessions end and the program is deleted. Your paired phones are remembered in "
    "case you install it again.";
inline constexpr std::string_view kRemoveExplainedForget =
    "It stops, your sessions end, the program is deleted and your paired phones are forgotten.";
inline constexpr std::string_view kRemoveItPrompt = "Remove it? [y/N] ";
inline constexpr std::string_view kNothingRemoved = "Nothing removed.";
inline constexpr std::string_view kForgetOnlyStandalone =
    "--forget-devices is only for the standalone server package";
inline constexpr std::string_view kSessionsLeft =
    " session(s) could not be ended — restart this computer to finish";
inline constexpr std::string_view kCouldNotRemove = "could not remove it: ";
inline constexpr std::string_view kRemoved = "removed ";
inline constexpr std::string_view kLingerOff = "It no longer starts before you log in.";
inline constexpr std::string_view kLingerOffStep =
    "One more step so nothing starts before you log in — run this once:";
inline constexpr std::string_view kDisableLinger = "sudo loginctl disable-linger ";
inline constexpr std::string_view kUnpackedFolder =
    "The program is in a folder you unpacked yourself — delete that folder to finish.";
inline constexpr std::string_view kRemovedFromComputer = "quarlo is removed from this computer.";
inline constexpr std::string_view kDevicesRemembered =
    "Your paired phones are remembered (`--forget-devices` forgets them).";

}  // namespace quarlo::cli::service_text
