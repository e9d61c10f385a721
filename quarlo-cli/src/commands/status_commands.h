// The status lines shared by `status` and `remote status`: a label
// left-aligned in a column of 12 characters, then the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/reach.h"

namespace quarlo::cli {

inline constexpr std::size_t kStatusLabelWidth = 12;

// The label padded to the column, the value and a line feed.
std::string status_line(std::string_view label, std::string_view value);
// "daemon      running on :<port>", or "NOT running".
std::string daemon_line(std::uint16_t port, bool answers);

inline constexpr std::string_view kLinkInvalidText =
    "The cloud no longer accepts this computer's link (invalid or revoked). Link this computer "
    "again with `quarlo cloud login`. Your phone keeps working on this network.";

// The reach line of `remote status` for what `remote-status.json` says
// (nothing when it does not read) and the switch.
std::string reach_line(const std::optional<RemoteStatusReport>& report, bool switch_on);

}  // namespace quarlo::cli
