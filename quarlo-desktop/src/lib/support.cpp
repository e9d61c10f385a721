#include "quarlo-desktop/src/lib/support.h"

#include <mutex>
#include <tuple>

#include "cloud/support_cases.h"
#include "lib/json_record.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/error_reports.h"

namespace quarlo::desktop {
namespace {

constexpr std::string_view kCannotCheck = "That message cannot be checked from this app.";
constexpr std::string_view kStatusUnreachable = "Could not reach support.";
constexpr std::string_view kCaseGone = "That message is no longer available.";
constexpr std::string_view kStatusFailed = "We could not check that just now. Please try again.";

struct CaseStatus {
  std::string id;
  std::string status;
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &CaseStatus::id), json::field("status", &CaseStatus::status)};
  }
};

// The last send that passed the window.
struct LastSend {
  std::mutex mu;
  std::optional<MonoTime> at;
};

LastSend& last_send() {
  static LastSend* s = new LastSend;
  return *s;
}

// Takes the window for a send: its earlier value to restore when the send
// fails, or the sentence when the window is not over.
Result<std::optional<MonoTime>> take_send_window() {
  const MonoTime now = support_clock().now();
  auto& s = last_send();
  std::lock_guard lock(s.mu);
  if (s.at && now - *s.at < kSupportSendWindow) {
    const auto rest = kSupportSendWindow - (now - *s.at);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(rest).count();
    return fail("You just sent a message. Try again in " + std::to_string(seconds) + "s.");
  }
  std::optional<MonoTime> before = s.at;
  s.at = now;
  return before;
}

void give_back_send_window(const std::optional<MonoTime>& before) {
  auto& s = last_send();
  std::lock_guard lock(s.mu);
  s.at = before;
}

// The request and its answer; the sentence for each failure.
Result<FiledCase> file_case(const DesktopContext& context, const SupportCaseArgs& args, bool feedback) {
  std::optional<std::string> body;
  if (args.diagnostics && !trim_space(*args.diagnostics).empty())
    body = redacted_summary(*args.diagnostics, context.home);
  auto reply = post_support_case(support_case_body(args.message, feedback, body, args.contact));
  if (!reply) return fail(std::string(kSupportUnreachable));
  if (auto failure = support_send_failure(reply->status)) return fail(std::string(*failure));
  auto parsed = json::parse_strict(reply->body);
  if (!parsed || !parsed->is_object()) return fail(std::string(kSupportUnconfirmed));
  auto filed = json::from_json<FiledCase>(*parsed);
  if (!filed) return fail(std::string(kSupportUnconfirmed));
  return std::move(*filed);
}

}  // namespace

ReplaceableClock& support_clock() {
  static ReplaceableClock* clock = new ReplaceableClock;
  return *clock;
}

void forget_last_support_send() { give_back_send_window(std::nullopt); }

Result<FiledCase> send_support_case(const DesktopContext& context, const SupportCaseArgs& args) {
  const bool feedback = args.kind == std::optional<std::string>("feedback");
  if (trim_space(args.message).empty()) return fail(std::string(support_blank_message_text(feedback)));
  auto window = take_send_window();
  if (!window) return fail(std::move(window).error());
  auto filed = file_case(context, args, feedback);
  if (!filed) {
    give_back_send_window(*window);
    return filed;
  }
  add_filed_case(context, *filed);
  return filed;
}

Result<std::string> support_case_status(const DesktopContext& context, std::string_view id) {
  std::optional<FiledCase> kept;
  for (auto& c : load_support_cases(context))
    if (c.id == id) {
      kept = std::move(c);
      break;
    }
  if (!kept) return fail(std::string(kCannotCheck));
  auto reply = get_support_case(kept->id, kept->token);
  if (!reply) return fail(std::string(kStatusUnreachable));
  if (reply->status == 404) return fail(std::string(kCaseGone));
  if (reply->status < 200 || reply->status > 299) return fail(std::string(kStatusFailed));
  auto parsed = json::parse_strict(reply->body);
  if (!parsed || !parsed->is_object()) return fail(std::string(kStatusFailed));
  auto answer = json::from_json<CaseStatus>(*parsed);
  if (!answer) return fail(std::string(kStatusFailed));
  // The case asked about, whatever id the answer names.
  (void)set_case_status(context, kept->id, answer->status);
  return std::move(answer->status);
}

std::optional<std::string> support_email_setting() { return fetch_support_email(); }

}  // namespace quarlo::desktop
