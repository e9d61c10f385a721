// `device list`, `show`, `revoke`, `pair`, `repair`, `block`, `unblock`,
// `rename`, `role`, `lockouts` and `unlock`, and the top-level `pair`: the
// phones paired with this computer, through the daemon's admin routes (no
// `--port`: the port is resolve_port's).
#include "commands/device_commands.h"

#include <algorithm>

#include "auth/device_store.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "lib/char_width.h"
#include "commands/commands.h"
#include "commands/device_texts.h"
#include "app/device_words.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "tui/pair.h"

namespace quarlo::cli {
namespace {

namespace text = device_text;

CliAdminClient device_client() { return new_cli_admin_client(resolve_port(std::nullopt)); }

template <class T>
T or_fail(AdminResult<T> r) {
  if (!r) exit_with_error(admin_failure_text(r.error()));
  return std::move(*r);
}

void or_fail(AdminStatus r) {
  if (!r) exit_with_error(admin_failure_text(r.error()));
}

const DeviceView& device_of(const Command& command, CliAdminClient& client,
                            std::optional<DeviceView>& holder) {
  holder = resolve_device(client, command.device.value_or(""));
  return *holder;
}

}  // namespace

Result<DeviceView> find_device(const std::vector<DeviceView>& devices, std::string_view typed) {
  const std::string_view t = trim_space(typed);
  for (const auto& d : devices)
    if (d.id == t) return d;
  std::vector<const DeviceView*> candidates;
  if (is_valid_session_id(t)) {
    const std::string prefix = ascii_lower(t);
    for (const auto& d : devices)
      if (d.id.starts_with(prefix)) candidates.push_back(&d);
  }
  if (candidates.empty()) {
    for (const auto& d : devices)
      if (!d.label.empty() && same_ignoring_ascii_case(d.label, t)) candidates.push_back(&d);
  }
  if (candidates.size() == 1) return *candidates.front();
  const std::string shown(t);
  if (candidates.empty())
    return fail(std::string(text::kNoMatchBefore) + shown + std::string(text::kNoMatchAfter));
  return fail(std::string(text::kManyMatchBefore) + shown + std::string(text::kManyMatchAfter));
}

DeviceView resolve_device(CliAdminClient& client, std::string_view typed) {
  auto devices = or_fail(client.get_devices());
  auto found = find_device(devices, typed);
  if (!found) exit_with_error(found.error());
  return std::move(*found);
}

std::string short_id(std::string_view id) { return first_scalars(id, 8); }

std::string device_display_name(const DeviceView& device) {
  if (!device.label.empty()) return "\"" + device.label + "\"";
  return std::string(text::kDevicePrefix) + short_id(device.id);
}

bool role_text_grants(std::string_view role, std::string_view key) {
  const Role r = role == "full" ? Role::kFull : role == "operate" ? Role::kOperate : Role::kView;
  return role_grants(r, key);
}

bool has_permission(const DeviceView& device, std::string_view key) {
  for (const auto& [k, on] : device.permissions)
    if (k == key) return on;
  return false;
}

bool is_wss_url(std::string_view url) { return url.starts_with("wss://"); }

std::string limit_text(const std::optional<std::vector<std::string>>& list,
                       std::string_view default_text) {
  if (!list) return std::string(default_text);
  if (list->empty()) return std::string(text::kNone);
  std::string out;
  for (const auto& item : *list) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::uint64_t lockout_minutes(std::uint64_t expires_in_secs) {
  return std::max<std::uint64_t>(1, (expires_in_secs + 30) / 60);
}

std::optional<LockoutBanner> lockout_banner(const std::vector<Lockout>& lockouts) {
  if (lockouts.empty()) return std::nullopt;
  std::uint64_t longest = 0;
  for (const auto& l : lockouts) longest = std::max(longest, l.expiresInSecs);
  LockoutBanner banner;
  banner.title = lockouts.size() == 1 ? std::string(text::kBlockedFromOne)
                                      : std::string(text::kBlockedFromMany) +
                                            std::to_string(lockouts.size()) + " addresses";
  banner.explanation = std::string(text::kTooManyBefore) + std::to_string(lockout_minutes(longest)) +
                       std::string(text::kTooManyAfter);
  return banner;
}

std::string lockout_summary(const std::vector<Lockout>& lockouts) {
  const auto banner = lockout_banner(lockouts);
  if (!banner) return {};
  std::string out = banner->title + "\n" + banner->explanation + "\n";
  for (const auto& l : lockouts)
    out += "  " + std::to_string(l.failures) + " failed attempts · clears in " +
           std::to_string(lockout_minutes(l.expiresInSecs)) + " min\n";
  out += "\n" + std::string(text::kClearIt) + "\n";
  return out;
}

std::string lockouts_cleared_text(std::uint64_t cleared) {
  if (cleared == 1) return std::string(text::kLockoutCleared);
  return std::to_string(cleared) + " lockouts cleared";
}

int run_device_list_command(const Command&) {
  auto client = device_client();
  auto devices = or_fail(client.get_devices());
  if (devices.empty()) {
    cli_out(std::string(text::kNoPhones) + "\n");
    return kExitOk;
  }
  std::size_t width = 4;
  for (const auto& d : devices) width = std::max(width, text_width(d.label));
  width = std::min<std::size_t>(width, 28);
  auto row = [&](std::string_view id, std::string_view name, std::string_view access,
                 std::string_view paired, std::string_view status) {
    return table_cell(id, 8) + "  " + table_cell(name, width) + "  " + table_cell(access, 7) +
           "  " + table_cell(paired, 10) + "  " + std::string(status) + "\n";
  };
  std::string out = row("ID", "NAME", "ACCESS", "PAIRED", "STATUS");
  for (const auto& d : devices) {
    const std::string_view name = d.label.empty() ? text::kUnnamed : std::string_view(d.label);
    out += row(short_id(d.id), name, d.role, first_scalars(d.createdAt, 10),
               d.revoked ? text::kBlocked : text::kActive);
  }
  cli_out(out);
  return kExitOk;
}

int run_device_show_command(const Command& command) {
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  auto computer = client.get_allowed_roots();
  const std::vector<std::string> folders = computer ? *computer : std::vector<std::string>{};

  std::string title = device_display_name(d);
  if (title.starts_with('"')) title.erase(0, 1);
  if (title.ends_with('"')) title.pop_back();
  std::string out = title + "\n";
  out += std::string(text::kAccess) + d.role +
         (d.revoked ? std::string(text::kBlockedSuffix) : "") + "\n";
  out += std::string(text::kPermissions) + "\n";
  for (const auto& w : kPermissionWords) {
    const bool on = has_permission(d, w.key);
    out += "    [" + std::string(on ? "x" : " ") + "] " + pad_right(permission_title(w.key), 22) +
           " " + std::string(w.word);
    if (!on && !role_text_grants(d.role, w.key)) out += text::kNeedsFull;
    out += "\n";
  }
  std::string computer_default(text::kAnyFolder);
  if (!folders.empty())
    computer_default = std::string(text::kComputerFolders) + limit_text(folders, "") + ")";
  out += std::string(text::kFolders) + limit_text(d.allowedRoots, computer_default) + "\n";
  out += std::string(text::kSessions) + limit_text(d.allowedSessions, text::kAllSessions) + "\n";
  out += std::string(text::kAgents) + limit_text(d.allowedAgents, text::kAnyAgent) + "\n";
  cli_out(out);
  return kExitOk;
}

int run_device_revoke_command(const Command& command) {
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  or_fail(client.remove_device(d.id));
  cli_out(std::string(text::kRemoved) + device_display_name(d) +
          std::string(text::kDisconnectedNow) + "\n" + std::string(text::kPairAgain) + "\n");
  return kExitOk;
}

int run_device_block_command(const Command& command) {
  const bool block = command.id == CommandId::kDeviceBlock;
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  or_fail(client.set_device_blocked(d.id, block));
  if (block)
    cli_out(std::string(text::kBlockedNow) + device_display_name(d) +
            std::string(text::kDisconnectedNow) + "\n" + std::string(text::kLetBackIn) +
            short_id(d.id) + "`.\n");
  else
    cli_out(std::string(text::kUnblocked) + device_display_name(d) +
            std::string(text::kCanConnect) + "\n");
  return kExitOk;
}

int run_device_rename_command(const Command& command) {
  auto name = validate_device_label(command.name.value_or(""));
  if (!name) exit_with_error(text::kNameRule);
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  or_fail(client.rename_device(d.id, *name));
  cli_out(std::string(text::kRenamed) + device_display_name(d) + " to \"" + *name + "\".\n");
  return kExitOk;
}

int run_device_role_command(const Command& command) {
  const std::string role = ascii_lower(trim_space(command.role.value_or("")));
  if (role != "full" && role != "operate" && role != "view") {
    cli_err("quarlo: \"" + role + std::string(text::kNotAnAccessLevel) + "\n" +
            access_levels_block() + "\n");
    exit_now(kExitFailure);
  }
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  or_fail(client.set_device_role(d.id, role));
  cli_out(device_display_name(d) + std::string(text::kNowHas) + role + " access.\n");
  return kExitOk;
}

int run_device_lockouts_command(const Command&) {
  auto client = device_client();
  auto lockouts = or_fail(client.get_lockouts());
  cli_out(lockouts.empty() ? std::string(text::kNothingBlocked) + "\n" : lockout_summary(lockouts));
  return kExitOk;
}

int run_device_unlock_command(const Command&) {
  auto client = device_client();
  const std::uint64_t cleared = or_fail(client.clear_lockouts());
  cli_out((cleared == 0 ? std::string(text::kNothingWasBlocked) : lockouts_cleared_text(cleared)) +
          "\n");
  return kExitOk;
}

int run_pair_command(const Command& command) {
  return run_pair(PairOptions{command.no_qr, command.name, command.folders, command.port});
}

int run_device_repair_command(const Command& command) {
  auto client = device_client();
  std::optional<DeviceView> holder;
  const DeviceView& d = device_of(command, client, holder);
  return run_pair(PairOptions{command.no_qr, d.label, {}, std::nullopt});
}

}  // namespace quarlo::cli
