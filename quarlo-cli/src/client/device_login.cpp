#include "client/device_login.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cloud/reach_supervisor.h"

namespace quarlo::cli {
namespace {

using nlohmann::json;

constexpr std::string_view kUnreadable = "the cloud sent an answer this version can't read";
constexpr std::string_view kAgainLine = "Run `quarlo cloud login` again for a new one.";

std::optional<json> parse_object(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string compact(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<Started> parse_started(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::nullopt;
  auto device_code = text_member(*j, "deviceCode");
  auto user_code = text_member(*j, "userCode");
  auto uri = text_member(*j, "verificationUri");
  auto interval = unsigned_member(*j, "interval");
  auto expires = unsigned_member(*j, "expiresIn");
  if (!device_code || !user_code || !uri || !interval || !expires) return std::nullopt;
  return Started{std::move(*device_code), std::move(*user_code), std::move(*uri), *interval,
                 *expires};
}

std::string_view failure_reason_text(CloudCallFailure failure) {
  switch (failure) {
    case CloudCallFailure::kTimedOut:
      return "it took too long to answer";
    case CloudCallFailure::kNoConnection:
      return "no connection";
    case CloudCallFailure::kOther:
      break;
  }
  return "the request failed";
}

std::string cloud_answered_text(long status) {
  std::string text = "the cloud answered " + std::to_string(status);
  const std::string_view phrase = status >= 100 && status <= 511 ? http_reason_phrase(status) : "";
  if (!phrase.empty() && !phrase.starts_with('<')) text += " " + std::string(phrase);
  return text;
}

std::string DeviceLoginError::message() const {
  switch (kind) {
    case Kind::kDenied:
      return "The request was denied on the website. Nothing was linked.";
    case Kind::kExpired:
      return "The code expired before it was approved.\n" + std::string(kAgainLine);
    case Kind::kUnusable:
      return "That code can't be used any more.\n" + std::string(kAgainLine);
    case Kind::kStartFailed:
      break;
  }
  return "Couldn't reach the cloud: " + reason;
}

Result<Started, DeviceLoginError> start_device_login(const DeviceLoginIo& io,
                                                     std::string_view label) {
  auto start_failed = [](std::string reason) {
    return fail(DeviceLoginError{DeviceLoginError::Kind::kStartFailed, std::move(reason)});
  };
  const json body = {{"label", std::string(label)}};
  auto answer = io.post(kDeviceStartPath, compact(body), false);
  if (!answer) return start_failed(std::string(failure_reason_text(answer.error())));
  if (answer->status == 429) return start_failed("too many attempts — wait a few minutes");
  if (answer->status < 200 || answer->status > 299)
    return start_failed(cloud_answered_text(answer->status));
  auto started = parse_started(answer->body);
  if (!started) return start_failed(std::string(kUnreadable));
  return *started;
}

std::string device_code_text(const Started& started) {
  const std::uint64_t minutes = std::max<std::uint64_t>(started.expiresIn / 60, 1);
  return "\n"
         "To link this computer, open this page on any device where you're signed in:\n"
         "\n"
         "  " + started.verificationUri + "\n"
         "\n"
         "and enter this code:\n"
         "\n"
         "  " + started.userCode + "\n"
         "\n"
         "Waiting for approval. The code works for " + std::to_string(minutes) +
         " minutes; Ctrl-C to cancel.\n";
}

std::uint64_t slowed_down_interval(std::uint64_t current, std::optional<std::uint64_t> given) {
  const std::uint64_t wanted =
      given ? std::max(current, *given) : current + kSlowDownStep;
  // A cloud that asks for more than the cap gets the cap; the interval
  // never shrinks, even when it started above it.
  return std::max(current, std::min(wanted, kMaxPollInterval));
}

Result<std::string, DeviceLoginError> poll_device_login(const DeviceLoginIo& io,
                                                        const Started& started) {
  using Kind = DeviceLoginError::Kind;
  std::uint64_t interval = std::max(started.interval, kMinPollInterval);
  const auto deadline = io.now() + std::chrono::seconds(started.expiresIn);
  const std::string body = compact(json{{"deviceCode", started.deviceCode}});
  bool problem_shown = false;
  for (;;) {
    io.sleep(std::chrono::seconds(interval));
    auto answer = io.post(kDevicePollPath, body, true);
    std::optional<std::string> problem;
    if (!answer) {
      problem = std::string(failure_reason_text(answer.error()));
    } else if (answer->status == 429) {
      interval = slowed_down_interval(interval, std::nullopt);
    } else if (answer->status == 200) {
      auto j = parse_object(answer->body);
      auto token = j ? text_member(*j, "token") : std::nullopt;
      if (token && !token->empty()) return *token;
      problem = std::string(kUnreadable);
    } else {
      auto j = parse_object(answer->body);
      const std::string error = j ? text_member(*j, "error").value_or("") : "";
      if (error == "authorization_pending") {
      } else if (error == "slow_down") {
        interval = slowed_down_interval(interval, unsigned_member(*j, "interval"));
      } else if (error == "access_denied") {
        return fail(DeviceLoginError{Kind::kDenied, {}});
      } else if (error == "expired_token") {
        return fail(DeviceLoginError{Kind::kExpired, {}});
      } else if (error == "invalid_grant") {
        return fail(DeviceLoginError{Kind::kUnusable, {}});
      } else {
        problem = cloud_answered_text(answer->status);
      }
    }
    if (problem && !problem_shown) {
      io.err("Can't reach the cloud right now (" + *problem + "); still trying.\n");
      problem_shown = true;
    }
    if (io.now() >= deadline) return fail(DeviceLoginError{Kind::kExpired, {}});
  }
}

}  // namespace quarlo::cli
