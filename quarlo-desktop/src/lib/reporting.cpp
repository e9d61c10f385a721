#include "quarlo-desktop/src/lib/reporting.h"

#include <mutex>
#include <tuple>

#include "lib/files.h"
#include "lib/json_record.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kComponent = "desktop prefs";

// Two read-modify-writes at once would otherwise lose one of the changes.
std::mutex g_write_mu;

struct PrefsRecord {
  std::optional<bool> crash_reports;
  std::optional<bool> usage_notice_ack;
  static constexpr auto json_fields() {
    return std::tuple{json::field("crash_reports", &PrefsRecord::crash_reports),
                      json::skip_empty("usage_notice_ack", &PrefsRecord::usage_notice_ack)};
  }
};

// The file's record; nothing when it is missing, unreadable or damaged.
std::optional<DesktopPrefs> load_prefs(const std::string& data_dir) {
  auto bytes = read_file(desktop_prefs_path(data_dir));
  if (!bytes || !*bytes) return std::nullopt;
  auto prefs = read_desktop_prefs(**bytes);
  if (!prefs) return std::nullopt;
  return *prefs;
}

// Whether `config.json` holds a boolean "usageReport".
bool usage_report_chosen(const std::string& data_dir) {
  auto bytes = read_file(path_join(data_dir, "config.json"));
  if (!bytes || !*bytes) return false;
  auto config = json::parse_strict(**bytes);
  if (!config || !config->is_object()) return false;
  auto it = config->find("usageReport");
  return it != config->end() && it->is_boolean();
}

std::optional<std::string> prefs_problem(const std::string& bytes) {
  auto prefs = read_desktop_prefs(bytes);
  if (prefs) return std::nullopt;
  return prefs.error();
}

// The data folder with its parents, 0700 like the daemon's own.
bool make_data_dir(const DesktopContext& context) { return make_dirs(context.data_dir, 0700).ok(); }

}  // namespace

Result<DesktopPrefs> read_desktop_prefs(std::string_view text) {
  auto r = json::decode<PrefsRecord>(text);
  if (!r) return fail(std::move(r).error());
  return DesktopPrefs{r->crash_reports, r->usage_notice_ack};
}

std::string desktop_prefs_path(const std::string& data_dir) { return path_join(data_dir, kDesktopPrefsName); }

bool crash_reports_enabled(const std::string& data_dir) {
  auto prefs = load_prefs(data_dir);
  return !prefs || prefs->crash_reports.value_or(true);
}

bool is_usage_notice_pending(const std::string& data_dir) {
  if (usage_report_chosen(data_dir)) return false;
  auto prefs = load_prefs(data_dir);
  return !prefs || !prefs->usage_notice_ack.value_or(false);
}

Status write_desktop_prefs(const std::string& path, std::optional<bool> crash_reports,
                           std::optional<bool> usage_notice_ack) {
  std::string text = json::dump_pretty(json::to_json(PrefsRecord{crash_reports, usage_notice_ack}));
  if (!replace_store_file(path, kComponent, text, 0600, prefs_problem)) return fail(std::string(kSettingNotSaved));
  return {};
}

bool crash_reporting_enabled(const DesktopContext& context) { return crash_reports_enabled(context.data_dir); }

Status set_crash_reporting(const DesktopContext& context, bool on) {
  std::lock_guard lock(g_write_mu);
  if (!make_data_dir(context)) return fail(std::string(kSettingNotSaved));
  auto kept = load_prefs(context.data_dir);
  return write_desktop_prefs(desktop_prefs_path(context.data_dir), on,
                             kept ? kept->usage_notice_ack : std::nullopt);
}

bool usage_notice_pending(const DesktopContext& context) { return is_usage_notice_pending(context.data_dir); }

Status ack_usage_notice(const DesktopContext& context) {
  std::lock_guard lock(g_write_mu);
  if (!make_data_dir(context)) return fail(std::string(kSettingNotSaved));
  auto kept = load_prefs(context.data_dir);
  return write_desktop_prefs(desktop_prefs_path(context.data_dir), kept ? kept->crash_reports : std::nullopt,
                             true);
}

}  // namespace quarlo::desktop
