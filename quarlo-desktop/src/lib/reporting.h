// The desktop's own preferences: `desktop.json` in the data folder holds
// whether crash and error reports may be sent and whether the user has
// acknowledged the usage-report notice. Nothing is cached: every question
// reads the files anew, so a change by hand or by another process counts at
// the next question.
//
// Reading never fails: a missing, unreadable or damaged file gives the
// defaults (reports allowed, notice pending). Writing replaces the file
// whole (temporary file, rename, 0600); a file there that does not read is
// first copied aside (`desktop.json.damaged-<seconds>`). One mutex
// serialises the two read-modify-write commands, which the shell may run
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "quarlo-desktop/src/lib/desktop_context.h"

namespace quarlo::desktop {

inline constexpr const char* kDesktopPrefsName = "desktop.json";
inline constexpr std::string_view kSettingNotSaved = "That setting could not be saved. Please try again.";

// Both members may be absent or null; other members are ignored, and a
// member given twice makes the file unreadable.
struct DesktopPrefs {
  std::optional<bool> crash_reports;     // absent or null: reports allowed
  std::optional<bool> usage_notice_ack;  // absent or null: not acknowledged
};

Result<DesktopPrefs> read_desktop_prefs(std::string_view text);

// `desktop.json` in the data folder.
std::string desktop_prefs_path(const std::string& data_dir);

// True unless `desktop.json` reads and holds "crash_reports": false.
bool crash_reports_enabled(const std::string& data_dir);

// False when `config.json` in the folder holds a boolean "usageReport" (the
// user already chose); otherwise true unless `desktop.json` reads and holds
// "usage_notice_ack": true.
bool is_usage_notice_pending(const std::string& data_dir);

// Replaces the file with the two members, two-space indented, no final line
// feed: "crash_reports" always (null without a value), "usage_notice_ack"
// only with one. Fails with `kSettingNotSaved`.
Status write_desktop_prefs(const std::string& path, std::optional<bool> crash_reports,
                           std::optional<bool> usage_notice_ack);

// The bodies of the page's four preference commands.
bool crash_reporting_enabled(const DesktopContext& context);
Status set_crash_reporting(const DesktopContext& context, bool on);
bool usage_notice_pending(const DesktopContext& context);
Status ack_usage_notice(const DesktopContext& context);

}  // namespace quarlo::desktop
