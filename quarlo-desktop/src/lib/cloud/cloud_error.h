// The failure of every cloud account and cloud link command of the page:
// a kind, one sentence for the user and a technical detail (never a token),
// handed to the page as {"kind","message","detail"}.
//
// Plain values, copied freely between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/json_record.h"

namespace quarlo::desktop {

inline constexpr std::string_view kCloudInternal = "internal";
inline constexpr std::string_view kCloudNetwork = "network";
inline constexpr std::string_view kCloudAuth = "auth";
inline constexpr std::string_view kCloudCanceled = "canceled";

struct CloudCallError {
  std::string kind;
  std::string message;
  std::optional<std::string> detail;  // written as null when there is none

  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &CloudCallError::kind),
                      json::field("message", &CloudCallError::message),
                      json::field("detail", &CloudCallError::detail)};
  }
  bool operator==(const CloudCallError&) const = default;
};

// The standard sentence of a kind ("internal", "network", "auth",
// "canceled"); any other kind gets the internal one.
std::string_view cloud_standard_message(std::string_view kind);

// An error of `kind` with its standard sentence.
CloudCallError cloud_error(std::string_view kind, std::optional<std::string> detail);
// The "internal" error with its standard sentence and `detail`.
CloudCallError cloud_internal_error(std::string detail);

struct AdminCallError;
// A failed daemon call of the link commands: the admin kind, "offline"
// becoming "network" (a refusal stays "http"); its message and detail as
// they are.
CloudCallError cloud_error_from_admin(const AdminCallError& error);

// The object the page gets, members in the order above.
json::OrderedJson cloud_error_json(const CloudCallError& error);

}  // namespace quarlo::desktop
