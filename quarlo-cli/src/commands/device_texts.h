// What the device commands say.
#pragma once

#include <string_view>

namespace quarlo::cli::device_text {

inline constexpr std::string_view kNoPhones = "No phones paired yet. Pair one with `quarlo pair`.";
inline constexpr std::string_view kUnnamed = "(unnamed)";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kNoMatchBefore = "No paired device matches \"";
inline constexpr std::string_view kNoMatchAfter = "\". See `quarlo device list`.";
inline constexpr std::string_view kManyMatchBefore = "More than one device matches \"";
inline constexpr std::string_view kManyMatchAfter =
    "\" — use more of its id from `quarlo device list`.";
inline constexpr std::string_view kDevicePrefix = "device ";

// `device show`.
inline constexpr std::string_view kAccess = "  Access        ";
inline constexpr std::string_view kBlockedSuffix = " (blocked)";
inline constexpr std::string_view kPermissions = "  Permissions";
inline constexpr std::string_view kNeedsFull = "  (needs full access)";
inline constexpr std::string_view kFolders = "  Folders       ";
inline constexpr std::string_view kSessions = "  Sessions      ";
inline constexpr std::string_view kAgents = "  Agents        ";
inline constexpr std::string_view kAnyFolder = "any folder";
inline constexpr std::string_view kComputerFolders = "this computer's folders (";
inline constexpr std::string_view kAllSessions = "all sessions";
inline constexpr std::string_view kAnyAgent = "any agent";
inline constexpr std::string_view kNone = "none";

// Changes.
inline constexpr std::string_view kRemoved = "Removed ";
inline constexpr std::string_view kDisconnectedNow = ". It is disconnected now.";
inline constexpr std::string_view kPairAgain = "To use it again, pair it with `quarlo pair`.";
inline constexpr std::string_view kBlockedNow = "Blocked ";
inline constexpr std::string_view kLetBackIn = "Let it back in with `quarlo device unblock ";
inline constexpr std::string_view kUnblocked = "Unblocked ";
inline constexpr std::string_view kCanConnect = ". It can connect again.";
inline constexpr std::string_view kRenamed = "Renamed ";
inline constexpr std::string_view kNameRule = "a device name is 1 to 64 characters";
inline constexpr std::string_view kNotAnAccessLevel = "\" isn't an access level.";
inline constexpr std::string_view kNowHas = " now has ";

// Lockouts.
inline constexpr std::string_view kNothingBlocked = "Nothing is blocked — pairing is open.";
inline constexpr std::string_view kBlockedFromOne = "Pairing is blocked from one address";
inline constexpr std::string_view kBlockedFromMany = "Pairing is blocked from ";
inline constexpr std::string_view kTooManyBefore =
    "Too many failed attempts, so this computer stopped answering them. It clears itself in ";
inline constexpr std::string_view kTooManyAfter =
    " minutes, or you can clear it now. Pairing codes are single-use — if you scanned one twice, "
    "generate a new QR.";
inline constexpr std::string_view kClearIt = "Clear it: quarlo device unlock";
inline constexpr std::string_view kNothingWasBlocked = "Nothing was blocked.";
inline constexpr std::string_view kLockoutCleared = "Lockout cleared";

}  // namespace quarlo::cli::device_text

namespace quarlo::cli::device_limit_text {

inline constexpr std::string_view kNotAPermissionAfter = "\" isn't a permission.";
inline constexpr std::string_view kHistoryAfter =
    "\" isn't a setting any more: the log is read on this computer, with `quarlo audit`.";
inline constexpr std::string_view kTurned = " turned ";
inline constexpr std::string_view kOnlyWithFull = " only applies with full access — it has ";
inline constexpr std::string_view kChangeRoleBefore =
    " access. Change it with `quarlo device role ";
inline constexpr std::string_view kRejected =
    "That wasn't accepted — check the folder is a full path, or the agent's name.";

// `device folders`.
inline constexpr std::string_view kOnlyIn =
    " may browse files only in (the terminal is not limited):";
inline constexpr std::string_view kNoFolderLimit =
    " has no folder limit of its own: it may browse files in any folder this computer allows.";
inline constexpr std::string_view kThisComputer = "This computer: ";
inline constexpr std::string_view kAnyFolderHere = "This computer: any folder.";
inline constexpr std::string_view kNoSuchFolderBefore = "There is no folder ";
inline constexpr std::string_view kNoSuchFolderAfter = " on this computer.";
inline constexpr std::string_view kNotItsFolder =
    " isn't one of its folders. See `quarlo device folders ";

// `device sessions` and `device agents`.
inline constexpr std::string_view kListOne =
    "List at least one, separated by commas — or use --all.";
inline constexpr std::string_view kSessionIdRule =
    "A session id is letters, digits, - and _ only. See `quarlo session list`.";
inline constexpr std::string_view kNoSuchSessionsYet = "No session is called ";
inline constexpr std::string_view kNoSuchSessionsYetAfter =
    " right now: the phone can open it once one is started with that name.";
inline constexpr std::string_view kNotAnAgentAfter = "\" isn't an agent here. Agents: ";

}  // namespace quarlo::cli::device_limit_text
