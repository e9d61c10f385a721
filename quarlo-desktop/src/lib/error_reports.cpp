#include "quarlo-desktop/src/lib/error_reports.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "foundation/cloud_link.h"
#include "foundation/support_redaction.h"
#include "lib/build_arch.h"
#include "lib/cloud_http.h"
#include "lib/files.h"
#include "lib/located_error.h"
#include "lib/utf8.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/reporting.h"

namespace quarlo::desktop {
namespace {

constexpr std::size_t kWhatLimit = 80;
constexpr std::size_t kMessageLimit = 400;
constexpr std::size_t kStackLimit = 1500;
constexpr std::size_t kSummaryLimit = 600;
constexpr std::chrono::seconds kSendLimit{10};
constexpr std::uint32_t kMaxAttempts = 3;

std::string queue_dir(const std::string& log_dir) { return path_join(log_dir, kCrashQueueName); }

// "<ms>-<ns>.json": 13 digits of milliseconds for any time from 2001 to
// 2286, the nanoseconds within the second; 0 for a clock before 1970.
std::string queue_file_name() {
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  long long ms = 0, ns = 0;
  if (now.tv_sec >= 0) {
    ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    ns = now.tv_nsec;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%013lld-%09lld.json", ms, ns);
  return name;
}

std::string replace_line_breaks(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

std::string indent_lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string home_text(const std::optional<std::string>& home) { return home.value_or(""); }

bool delete_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// The report as the cloud takes it: the summary instead of the body.
std::string wire_body(const QueuedReport& report, const std::string& summary) {
  json::OrderedJson body;
  body["appVersion"] = report.app_version;
  body["os"] = report.os;
  body["arch"] = report.arch;
  body["kind"] = report.kind;
  body["body"] = summary;
  return json::dump(body);
}

// True for an answer that ends the report's life: taken, or never to be.
bool send_settles(const QueuedReport& report, const std::string& summary) {
  CloudRequest request;
  request.method = CloudMethod::kPost;
  request.url = cloud_base_url() + "/api/reports";
  request.json_body = wire_body(report, summary);
  request.timeout = kSendLimit;
  auto reply = cloud_request(request);
  return reply && ((reply->status >= 200 && reply->status <= 299) || reply->status == 400);
}

void send_one(const std::string& log_dir, const std::string& path, const DesktopContext& context) {
  auto bytes = read_file(path);
  if (!bytes || !*bytes) return;  // unreadable now: tried again next start
  auto report = json::decode<QueuedReport>(**bytes);
  if (!report) {
    (void)delete_file(path);
    return;
  }
  auto summary = redacted_summary(report->body, context.home);
  if (!summary) {
    append_log_line(log_dir, kReportDroppedLine);
    (void)delete_file(path);
    return;
  }
  if (send_settles(*report, *summary)) {
    (void)delete_file(path);
    return;
  }
  if (++report->attempts >= kMaxAttempts) {
    (void)delete_file(path);
    return;
  }
  (void)write_file_atomic(path, json::encode(*report), 0600);
}

}  // namespace

QueuedReport new_report(std::string kind, std::string body) {
  return {std::move(kind), kVersion, std::string(build_os()), std::string(build_arch()), std::move(body), 0};
}

std::string truncate_for_report(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of the character the limit falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xe2\x80\xa6 truncated";
}

std::vector<std::string> desktop_stored_values() {
  std::vector<std::string> values = gather_redaction_texts();
  if (auto token = held_cloud_token()) values.push_back(std::move(*token));
  return order_redaction_list(std::move(values));
}

std::string redact_for_desktop(std::string_view text, std::string_view home) {
  std::vector<std::string> extra;
  if (auto token = held_cloud_token()) extra.push_back(std::move(*token));
  return redact_text(std::string(text), home, std::move(extra));
}

std::vector<std::string> list_json_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const auto& name : names) paths.push_back(path_join(folder, name));
  return paths;
}

void queue_report(const std::string& log_dir, const QueuedReport& report) {
  const std::string dir = queue_dir(log_dir);
  if (!make_dirs(dir, 0777)) return;
  auto files = list_json_files(dir);
  for (std::size_t i = 0; i + (kCrashQueueLimit - 1) < files.size(); ++i) (void)delete_file(files[i]);
  (void)write_file_atomic(path_join(dir, queue_file_name()), json::encode(report), 0600);
}

PanicText describe_exception(std::exception_ptr failure) {
  PanicText text{"unknown:0", "<non-string panic>"};
  if (!failure) return text;
  try {
    std::rethrow_exception(failure);
  } catch (const LocatedError& e) {
    text.location = std::string(e.where().file_name()) + ":" + std::to_string(e.where().line());
    text.message = e.what();
  } catch (const std::exception& e) {
    text.message = e.what();
  } catch (...) {
  }
  return text;
}

void report_current_exception(const std::optional<std::string>& log_dir, const std::optional<std::string>& home) {
  if (!log_dir) return;
  const PanicText text = describe_exception(std::current_exception());
  const std::string line = redact_for_desktop(
      "[panic] v" + std::string(kVersion) + " " + text.location + " \xe2\x80\x94 " + text.message, home_text(home));
  append_log_line(*log_dir, line);
  queue_report(*log_dir, new_report("panic", line));
}

void handle_record_error(const DesktopContext& context, std::string_view what, std::string_view message,
                         const std::optional<std::string>& stack) {
  if (!context.log_dir) return;
  const std::string headline = "[render] v" + std::string(kVersion) + " " +
                               truncate_for_report(trim_space(what), kWhatLimit) + " \xe2\x80\x94 " +
                               replace_line_breaks(truncate_for_report(trim_space(message), kMessageLimit));
  std::string logged = headline;
  if (stack && !trim_space(*stack).empty())
    logged += "\n  stack:" + indent_lines(truncate_for_report(trim_space(*stack), kStackLimit));
  const std::string home = home_text(context.home);
  append_log_line(*context.log_dir, redact_for_desktop(logged, home));
  queue_report(*context.log_dir, new_report("render", redact_for_desktop(headline, home)));
}

std::optional<std::string> redacted_summary(std::string_view text, const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  std::string_view first = text.substr(0, text.find('\n'));
  std::string summary = truncate_for_report(redact_for_desktop(trim_space(first), *home), kSummaryLimit);
  for (const auto& value : desktop_stored_values())
    if (summary.find(value) != std::string::npos) return std::nullopt;
  return summary;
}

void send_queued_reports(const std::string& log_dir, const DesktopContext& context) {
  if (!crash_reports_enabled(context.data_dir)) return;
  for (const auto& path : list_json_files(queue_dir(log_dir))) send_one(log_dir, path, context);
}

}  // namespace quarlo::desktop
