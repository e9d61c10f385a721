// Signing this computer in to a cloud account without a token to copy: the
// cloud hands out a one-time code, the user approves it on the website from
// any device already signed in, and the program polls until the approval
// yields the link token (a device authorisation flow).
//
// The exchange runs on the caller's thread, one request at a time. The
// requests, the sleep between polls, the clock and the two output streams
// come in through DeviceLoginIo, so the poll rules can be tested without
// waiting; the command wires them to libcurl, the real sleep and the
// terminal. Nothing is stored here: the caller stores the token it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quarlo::cli {

inline constexpr std::chrono::seconds kSignInRequestLimit{15};
inline constexpr std::chrono::seconds kUnlinkRequestLimit{5};
inline constexpr std::uint64_t kMinPollInterval = 1;
inline constexpr std::uint64_t kMaxPollInterval = 120;
inline constexpr std::uint64_t kSlowDownStep = 5;

inline constexpr std::string_view kDeviceStartPath = "/api/native/device/start";
inline constexpr std::string_view kDevicePollPath = "/api/native/device/poll";

// The cloud's answer to the start of a sign-in.
struct Started {
  std::string deviceCode;  // secret: never shown
  std::string userCode;
  std::string verificationUri;
  std::uint64_t interval = 0;   // seconds between polls
  std::uint64_t expiresIn = 0;  // seconds the code stays valid
};

// A JSON object with every member of the right type (others ignored).
std::optional<Started> parse_started(std::string_view body);

// Why a request got no answer.
enum class CloudCallFailure { kTimedOut, kNoConnection, kOther };

struct CloudAnswer {
  long status = 0;
  std::string body;
};
using CloudCallResult = Result<CloudAnswer, CloudCallFailure>;

// "it took too long to answer", "no connection", "the request failed".
std::string_view failure_reason_text(CloudCallFailure failure);
// "the cloud answered 503 Service Unavailable"; the number alone for a
// status without a standard reason phrase.
std::string cloud_answered_text(long status);

struct DeviceLoginError {
  enum class Kind { kDenied, kExpired, kUnusable, kStartFailed };
  Kind kind = Kind::kStartFailed;
  std::string reason;  // kStartFailed: why
  // The message, one or two lines, without the final line break.
  std::string message() const;
};

struct DeviceLoginIo {
  // POSTs the compact JSON body to the cloud base address followed by the
  // path; `machine_hash` asks for the X-Machine-Hash header.
  std::function<CloudCallResult(std::string_view path, const std::string& json_body,
                                bool machine_hash)>
      post;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The start request, with {"label": label} and no machine hash.
Result<Started, DeviceLoginError> start_device_login(const DeviceLoginIo& io,
                                                     std::string_view label);

// The lines that show the code (standard output).
std::string device_code_text(const Started& started);

// The interval after a "slow_down": the cloud's own when it gives one
// (never below the current), else the current plus the step; at most the
// largest interval, and never shorter than before.
std::uint64_t slowed_down_interval(std::uint64_t current, std::optional<std::uint64_t> given);

// Polls until the approval (the link token), a definite refusal or the
// code's end. Passing problems are reported once, on standard error.
Result<std::string, DeviceLoginError> poll_device_login(const DeviceLoginIo& io,
                                                        const Started& started);

}  // namespace quarlo::cli
