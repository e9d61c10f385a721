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
