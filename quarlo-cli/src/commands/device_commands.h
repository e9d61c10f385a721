// The `device` commands' shared rules: finding a device by what a user
// typed (an exact id, an id prefix, or a label), naming it in messages, and
// the texts of limits and lockouts. The permission and limit commands
// (allow, deny, folders, sessions, agents), `session new` and the
// full-screen view use them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/admin_client.h"
#include "lib/result.h"

namespace quarlo::cli {

// The device the text names, or the user text of a failed lookup.
Result<DeviceView> find_device(const std::vector<DeviceView>& devices, std::string_view text);
// get_devices then find_device; a failure ends the command with its text.
DeviceView resolve_device(CliAdminClient& client, std::string_view text);

// "\"<label>\"", or "device <short id>" for an unnamed one.
std::string device_display_name(const DeviceView& device);
// The first 8 characters of an id.
std::string short_id(std::string_view id);
// Whether the role text ("full", "operate", anything else view) grants the
// permission by default.
bool role_text_grants(std::string_view role, std::string_view key);
bool has_permission(const DeviceView& device, std::string_view key);
bool is_wss_url(std::string_view url);

// No list: the default; an empty list: "none"; else the entries joined by ", ".
std::string limit_text(const std::optional<std::vector<std::string>>& list,
                       std::string_view default_text);

// What a phone may browse: its own folder limit, then the computer's.
std::string folder_summary(const DeviceView& device, const std::vector<std::string>& computer);
// A refused limit change points at full paths and agent names.
std::string device_limit_error_text(AdminError error);

// Whole minutes until a lockout clears, half away from zero, at least 1.
std::uint64_t lockout_minutes(std::uint64_t expires_in_secs);
// The banner of pairing lockouts: a title ("Pairing is blocked from one
// address") and the explanation with the minutes until the longest clears;
// nothing without lockouts.
struct LockoutBanner {
  std::string title;
  std::string explanation;
};
std::optional<LockoutBanner> lockout_banner(const std::vector<Lockout>& lockouts);
// `device lockouts`: the banner, one line per lockout and how to clear them.
std::string lockout_summary(const std::vector<Lockout>& lockouts);
std::string lockouts_cleared_text(std::uint64_t cleared);

}  // namespace quarlo::cli
