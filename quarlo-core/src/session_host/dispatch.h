// What a session host does with each frame a client sends after its Hello:
// input, size requests, metadata, info, capture, client list, kill, ping,
// bye and history reads, with per-client rate limits.
#pragma once

#include <cstdint>

#include "session_host/host.h"

namespace quarlo::session_host {

enum class DispatchResult { kContinue, kStop };

// Runs on the client's reader thread; only a Bye stops the connection.
// Every refusal is a non-fatal ErrorMsg for the sender.
DispatchResult dispatch_client_frame(const StatePtr& state, const ClientPtr& client,
                                     const protocol::HostFrame& frame);

// Per-client limits: resizes (types 3 and 4 together) 20 a second, captures
// and history reads 30 each per 10 s. Refused requests count too. Other
// types are always allowed.
bool check_rate_limit(HostClient& client, std::uint8_t type, Clock::time_point now = Clock::now());

// Capture and history replies stay under this (1 MiB less 1 KiB).
inline constexpr std::size_t kReplyBudget = 1047552;

// The screen text cut from the front, a line at a time in steps of at least
// a quarter, until its Capture reply fits; the fixed too-large frame when no
// line feed is left to cut at.
std::string capture_reply_frame(std::string text);

}  // namespace quarlo::session_host
