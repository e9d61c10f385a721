#include "cloud/support_cases.h"

#include <tuple>

#include "foundation/cloud_link.h"
#include "lib/build_arch.h"
#include "lib/encoding.h"
#include "lib/json_record.h"
#include "lib/utf8.h"
#include "lib/version.h"

namespace quarlo {
namespace {

std::string support_url(std::string_view path) {
  std::string base = cloud_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

struct PublicSettings {
  std::optional<std::string> support_email;
  static constexpr auto json_fields() {
    return std::tuple{json::field("support_email", &PublicSettings::support_email)};
  }
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool local_part_ok(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  for (char c : local)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

bool domain_ok(std::string_view domain) {
  std::size_t labels = 0;
  for (std::size_t from = 0;; ++labels) {
    const std::size_t dot = domain.find('.', from);
    const std::string_view label = domain.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (labels + 1 < 2) return false;
  std::string lower(domain);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !lower.ends_with(".example");
}

}  // namespace

std::string_view support_blank_message_text(bool feedback) {
  return feedback ? "Write your feedback first." : "Write what happened first.";
}

std::string support_case_body(std::string_view message, bool feedback, const std::optional<std::string>& body,
                              const std::optional<std::string>& contact) {
  json::OrderedJson out;
  out["kind"] = feedback ? "feedback" : "support";
  out["message"] = std::string(trim_space(message));
  out["appVersion"] = kVersion;
  out["os"] = build_os();
  out["arch"] = build_arch();
  if (body) out["body"] = *body;
  if (contact) {
    std::string_view trimmed = trim_space(*contact);
    if (!trimmed.empty()) out["contact"] = std::string(trimmed);
  }
  return json::dump(out);
}

std::optional<std::string_view> support_send_failure(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 400) return "Your message is too long to send. Try shortening it and send again.";
  if (status == 429) return "Too many messages just now. Try again in a minute.";
  return "Your message could not be sent just now. Please try again in a few minutes.";
}

Result<CloudReply> post_support_case(const std::string& body) {
  CloudRequest request;
  request.method = CloudMethod::kPost;
  request.url = support_url(kSupportCasesPath);
  request.json_body = body;
  request.timeout = kSupportSendLimit;
  return cloud_request(request);
}

Result<CloudReply> get_support_case(std::string_view id, std::string_view token) {
  CloudRequest request;
  request.url = support_url(std::string(kSupportCasesPath) + "/" + percent_encode_segment(id) +
                            "?token=" + form_encode(token));
  request.timeout = kSupportStatusLimit;
  return cloud_request(request);
}

std::optional<std::string> fetch_support_email() {
  CloudRequest request;
  request.url = support_url(kSupportSettingsPath);
  request.timeout = kSupportSettingsLimit;
  auto reply = cloud_request(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  if (reply->body.size() > kSupportSettingsMaxBytes) return std::nullopt;
  auto settings = json::decode<PublicSettings>(reply->body);
  if (!settings || !settings->support_email) return std::nullopt;
  return checked_support_address(*settings->support_email);
}

std::optional<std::string> checked_support_address(std::string_view text) {
  const std::string_view address = trim_space(text);
  if (address.empty() || address.size() > 254) return std::nullopt;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (!local_part_ok(address.substr(0, at)) || !domain_ok(address.substr(at + 1))) return std::nullopt;
  return std::string(address);
}

}  // namespace quarlo
