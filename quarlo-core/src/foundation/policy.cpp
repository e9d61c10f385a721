#include "foundation/policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "foundation/home.h"
#include "foundation/host.h"
#include "lib/build_arch.h"
#include "lib/cloud_http.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/lines.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "foundation/settings.h"
#include "lib/version.h"

namespace quarlo {
namespace {

using json::Json;

constexpr std::chrono::seconds kRefusalPostTimeout{5};

struct LockedList {
  std::mutex mu;
  std::vector<std::string> variables;
};

LockedList& locked_list() {
  // Never destroyed: request threads may still ask while the process ends.
  static LockedList* const list = new LockedList;
  return *list;
}

}  // namespace

std::string_view policy_refusal_reason(PolicyRefusal r) {
  switch (r) {
    case PolicyRefusal::kBadSignature:
      return "bad_signature";
    case PolicyRefusal::kUnknownKid:
      return "unknown_kid";
    case PolicyRefusal::kMalformed:
      break;
  }
  return "malformed";
}

std::string_view policy_refusal_message(PolicyRefusal r) {
  if (r == PolicyRefusal::kMalformed)
    return "the settings your administrator applied could not be read — ask them to re-apply "
           "them";
  return "the settings your administrator applied could not be verified, so this computer will "
         "not start — ask them to re-apply them";
}

Result<std::vector<std::string>, PolicyRefusal> apply_admin_policy(const Json& policy) {
  if (!policy.is_object()) return fail(PolicyRefusal::kMalformed);
  std::vector<std::pair<std::string, std::string>> to_set;
  for (const auto& row : kLockableKeys) {
    auto it = policy.find(row.key);
    if (it == policy.end()) continue;
    auto text = setting_value_to_env(*it);
    if (!text) return fail(PolicyRefusal::kMalformed);
    to_set.emplace_back(std::string(row.variable), std::move(*text));
  }
  std::vector<std::string> names;
  for (auto& [name, text] : to_set) {
    env_set(name, text);
    names.push_back(name);
  }
  {
    auto& list = locked_list();
    std::lock_guard lock(list.mu);
    list.variables = names;
  }
  return names;
}

std::vector<std::string> locked_setting_keys() {
  auto& list = locked_list();
  std::lock_guard lock(list.mu);
  std::vector<std::string> keys;
  for (const auto& row : kLockableKeys) {
    for (const auto& v : list.variables) {
      if (v == row.variable) {
        keys.emplace_back(row.key);
        break;
      }
    }
  }
  return keys;
}

bool setting_locked(std::string_view key) {
  for (const auto& k : locked_setting_keys())
    if (k == key) return true;
  return false;
}

void clear_setting_locks() {
  auto& list = locked_list();
  std::lock_guard lock(list.mu);
  list.variables.clear();
}

std::optional<ErrorReply> locked_settings_reply(const Json& patch) {
  if (!patch.is_object()) return std::nullopt;
  auto locked = locked_setting_keys();
  Json fields = Json::array();
  // Object members iterate in ascending byte order.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    for (const auto& k : locked) {
      if (k == it.key()) {
        fields.push_back(it.key());
        break;
      }
    }
  }
  if (fields.empty()) return std::nullopt;
  ErrorReply r = error_reply(403, "set by your administrator and cannot be changed here");
  r.body["fields"] = std::move(fields);
  return r;
}

std::string policy_refusals_path() { return data_file("policy-refusals.pending"); }

Status record_policy_refusal(const Json& record) {
  std::string path = policy_refusals_path();
  std::size_t count = 0;
  if (auto text = read_file(path); text && *text) {
    for (auto line : collect_lines(**text))
      if (!trim_space(line).empty()) ++count;
  }
  if (count >= kMaxPendingRefusals) return {};
  std::string line = json::dump(record) + "\n";
  (void)ensure_data_dir();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(path + ": " + errno_text(errno));
  if (!write_all(fd.get(), line.data(), line.size())) return fail(path + ": " + errno_text(errno));
  return {};
}

Json policy_refusal_record(PolicyRefusal reason, const PolicyDocumentIds& ids) {
  Json r = Json::object();
  r["appVersion"] = kVersion;
  r["arch"] = build_arch();
  // Every other cloud body names this computer `hostId`.
  r["hostId"] = host_id();
  r["kid"] = ids.kid ? Json(*ids.kid) : Json(nullptr);
  r["os"] = build_os();
  r["reason"] = policy_refusal_reason(reason);
  r["serial"] = ids.serial ? Json(*ids.serial) : Json(nullptr);
  return r;
}

bool post_policy_refusal(const CloudLink& link, const Json& record) {
  auto reply = cloud_post_json(link.url + "/api/policy-refusals", link.token, json::dump(record),
                               kRefusalPostTimeout);
  return reply && reply->status >= 200 && reply->status <= 299;
}

RefusalSenderSource cloud_refusal_sender() {
  return []() -> std::optional<RefusalSender> {
    auto link = load_cloud_link();
    if (!link) return std::nullopt;
    return RefusalSender(
        [link = std::move(*link)](const Json& record) { return post_policy_refusal(link, record); });
  };
}

std::string_view report_policy_refusal(PolicyRefusal reason, const RefusalSenderSource& cloud,
                                       const PolicyDocumentIds& ids) {
  Json record = policy_refusal_record(reason, ids);
  auto sender = cloud ? cloud() : std::nullopt;
  if (!sender || !(*sender)(record)) {
    // A refusal that cannot be kept is lost; the stop happens all the same.
    (void)record_policy_refusal(record);
  }
  return policy_refusal_message(reason);
}

void flush_policy_refusals(const RefusalSenderSource& cloud) {
  std::string path = policy_refusals_path();
  auto text = read_file(path);
  if (!text || !*text) return;
  auto sender = cloud ? cloud() : std::nullopt;
  if (!sender) return;
  std::string kept;
  bool any_kept = false;
  for (auto line : collect_lines(**text)) {
    if (trim_space(line).empty()) continue;
    auto record = json::parse_strict(line);
    if (!record) continue;  // cannot be sent, ever
    if ((*sender)(*record)) continue;
    kept.append(line);
    kept.push_back('\n');
    any_kept = true;
  }
  if (any_kept)
    (void)write_file_atomic(path, kept, 0600);
  else
    ::unlink(path.c_str());
}

namespace {

[[noreturn]] void stop_for_policy(std::string_view message) {
  log_err("quarlo: " + std::string(message));
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void refuse_admin_policy(PolicyRefusal reason, const RefusalSenderSource& cloud,
                         const PolicyDocumentIds& ids) {
  stop_for_policy(report_policy_refusal(reason, cloud, ids));
}

std::optional<std::string_view> apply_policy_outcome(const PolicyOutcome& outcome,
                                                    const RefusalSenderSource& cloud,
                                                    const PolicyDocumentIds& ids) {
  if (std::holds_alternative<NoPolicy>(outcome)) {
    clear_setting_locks();
    return std::nullopt;
  }
  if (const auto* verified = std::get_if<VerifiedPolicy>(&outcome)) {
    auto applied = apply_admin_policy(verified->policy);
    if (applied) {
      if (!applied->empty()) log_out("policy applied: " + join_texts(*applied, ", "));
      return std::nullopt;
    }
    return report_policy_refusal(applied.error(), cloud, ids);
  }
  return report_policy_refusal(std::get<PolicyRefusal>(outcome), cloud, ids);
}

void run_policy_step(const PolicyOutcome& outcome, const RefusalSenderSource& cloud,
                     const PolicyDocumentIds& ids) {
  if (auto stop = apply_policy_outcome(outcome, cloud, ids)) stop_for_policy(*stop);
  flush_policy_refusals(cloud);
}

}  // namespace quarlo
