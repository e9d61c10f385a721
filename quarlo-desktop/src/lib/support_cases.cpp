#include "quarlo-desktop/src/lib/support_cases.h"

#include <algorithm>
#include <mutex>

#include "lib/files.h"
#include "lib/log.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"

namespace quarlo::desktop {
namespace {

constexpr const char* kComponent = "support cases";

// Wraps each load-change-save, so two of them never lose a change.
std::mutex g_cases_mu;

std::vector<FiledCase> load_from(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes || !*bytes) return {};
  auto cases = read_support_cases(**bytes);
  return cases ? std::move(*cases) : std::vector<FiledCase>{};
}

void save_to(const DesktopContext& context, const std::string& path, const std::vector<FiledCase>& cases) {
  // A file there that is no case list goes aside first: it is the user's
  // only record of those cases.
  if (auto current = read_file(path); current && *current) {
    if (auto damaged = read_support_cases(**current); !damaged) {
      auto copy = copy_aside_damaged(path, kComponent, damaged.error());
      if (!copy) {
        log_err(std::string(kComponent) + ": not saving over " + path + ": " + copy.error());
        return;
      }
      lifecycle_log(context, std::string(kSupportCasesName) + " could not be read; kept as " + file_name(*copy));
    }
  }
  if (auto w = write_file_atomic(path, support_cases_text(cases), 0600); !w)
    log_err(std::string(kComponent) + ": " + w.error());
}

}  // namespace

std::optional<std::string> support_cases_path(const DesktopContext& context) {
  if (!context.support_dir) return std::nullopt;
  (void)make_dirs(*context.support_dir, 0700);
  return path_join(*context.support_dir, kSupportCasesName);
}

Result<std::vector<FiledCase>> read_support_cases(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_array()) return fail("invalid type: " + json::describe(*parsed) + ", expected a sequence");
  // The record layer would also take a case written as a list of its
  // values; the file holds objects only.
  for (const auto& element : *parsed)
    if (!element.is_object()) return fail("invalid type: " + json::describe(element) + ", expected struct FiledCase");
  return json::from_json<std::vector<FiledCase>>(*parsed);
}

std::string support_cases_text(const std::vector<FiledCase>& cases) {
  return json::dump_pretty(json::to_json(cases));
}

std::vector<FiledCase> load_support_cases(const DesktopContext& context) {
  auto path = support_cases_path(context);
  return path ? load_from(*path) : std::vector<FiledCase>{};
}

void save_support_cases(const DesktopContext& context, const std::vector<FiledCase>& cases) {
  auto path = support_cases_path(context);
  if (!path) return;
  std::lock_guard lock(g_cases_mu);
  save_to(context, *path, cases);
}

void write_filed_case_json(const FiledCase& filed, std::string& out) {
  out += "{\"id\":";
  json::append_json_string(out, filed.id);
  out += ",\"token\":";
  json::append_json_string(out, filed.token);
  out += ",\"status\":";
  json::append_json_string(out, filed.status);
  out += "}";
}

std::string support_cases_reply(const DesktopContext& context) {
  auto cases = load_support_cases(context);
  std::reverse(cases.begin(), cases.end());
  std::string out = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i) out += ",";
    write_filed_case_json(cases[i], out);
  }
  out += "]";
  return out;
}

void add_filed_case(const DesktopContext& context, const FiledCase& filed) {
  auto path = support_cases_path(context);
  if (!path) return;
  std::lock_guard lock(g_cases_mu);
  auto cases = load_from(*path);
  cases.push_back(filed);
  save_to(context, *path, cases);
}

bool set_case_status(const DesktopContext& context, std::string_view id, const std::string& status) {
  auto path = support_cases_path(context);
  if (!path) return false;
  std::lock_guard lock(g_cases_mu);
  auto cases = load_from(*path);
  auto it = std::find_if(cases.begin(), cases.end(), [&](const FiledCase& c) { return c.id == id; });
  if (it == cases.end()) return false;
  it->status = status;
  save_to(context, *path, cases);
  return true;
}

}  // namespace quarlo::desktop
