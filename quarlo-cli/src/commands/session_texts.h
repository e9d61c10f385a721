// What the session commands say.
#pragma once

#include <string_view>

#include "attach/native_attach.h"

namespace quarlo::cli::session_text {

inline constexpr std::string_view kUnavailable =
    "sessions are not available on this computer — run `quarlo doctor`";
inline constexpr std::string_view kNoSessions = "no sessions";
inline constexpr std::string_view kNoSuchBefore = "no session called ";
inline constexpr std::string_view kNoSuchAfter = " — see `quarlo session list`";
inline constexpr std::string_view kSeveralBefore = "more than one session is called ";
inline constexpr std::string_view kSeveralAfter = " — use its id";

// `session new`.
inline constexpr std::string_view kFolderGone =
    "this folder no longer exists: move to another one, or name it with --folder";
inline constexpr std::string_view kTooManyFolders = "a session can have at most 8 folders";
inline constexpr std::string_view kNameRefusedBefore = "started, but the name ";
inline constexpr std::string_view kNameRefusedAfter = " was not accepted — it is listed as ";
inline constexpr std::string_view kNotGivenTo = "Could not give it to ";
inline constexpr std::string_view kStarted = "started ";
inline constexpr std::string_view kOpenItHere = "open it here: quarlo session attach ";

// `session attach`.
inline constexpr std::string_view kNoSessionsToOpen =
    "no sessions — start one with `quarlo session new`, your phone or the app";
inline constexpr std::string_view kNameOne =
    "more than one session — name one: `quarlo session attach <session>`";
inline constexpr std::string_view kWhichOne = "open which one? [1-";
inline constexpr std::string_view kNoChoice = "no choice read";
inline constexpr std::string_view kCannotOpen = "could not open that session";
inline constexpr std::string_view kLeaveKeys = attach_text::kLeaveKeys;

// `session quit` and `session rename`.
inline constexpr std::string_view kEnded = "ended ";
inline constexpr std::string_view kGiveAName = "give the session a name";
inline constexpr std::string_view kNameNotAccepted =
    "that name was not accepted — try a shorter one";
inline constexpr std::string_view kNameControlCharacter =
    "a session name can't contain control characters, such as a tab or a line break";

}  // namespace quarlo::cli::session_text
