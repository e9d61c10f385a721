#include "foundation/cloud_notices.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "foundation/secret_store.h"
#include "lib/files.h"
#include "lib/log.h"

namespace quarlo {
namespace {

std::mutex& relink_lock() {
  static auto* const mu = new std::mutex;
  return *mu;
}

std::mutex& notice_lock() {
  static auto* const mu = new std::mutex;
  return *mu;
}

// A record is an object with `since` and `via` as strings; `reason` may be
// absent or null; other members are ignored.
std::optional<NeedsRelink> parse_relink(std::string_view bytes) {
  auto j = json::parse_strict(bytes);
  if (!j || !j->is_object()) return std::nullopt;
  auto r = json::from_json<NeedsRelink>(*j);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> why_not_relink(const std::string& bytes) {
  if (parse_relink(bytes)) return std::nullopt;
  return std::string("not a relink record");
}

void store_relink(const NeedsRelink& r) {
  if (write_secret(kRelinkSecret, json::dump(json::to_json(r)))) return;
  // The secret store refused: the plain file keeps it.
  (void)ensure_data_dir();
  (void)replace_store_file(relink_file_path(), "cloud", json::dump_pretty(json::to_json(r)), 0600,
                           why_not_relink);
}

void store_notice(const AccountNotice& n) {
  if (!n.needsUpdate && !n.accountSuspended) {
    (void)delete_secret(kNoticeSecret);
    return;
  }
  (void)write_secret(kNoticeSecret, json::dump(json::to_json(n)));
}

// The notice update rule: change a copy, store it only when it differs.
template <class Change>
void update_notice(Change change) {
  std::lock_guard lock(notice_lock());
  const AccountNotice current = load_account_notice();
  AccountNotice next = current;
  change(next);
  if (next == current) return;
  store_notice(next);
}

// The `error` member of an answer body; null when there is none or the
// body is not a JSON object.
json::Json error_member(const std::string& body_json) {
  auto j = json::parse_strict(body_json);
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find("error");
  return it == j->end() ? json::Json(nullptr) : *it;
}

}  // namespace

std::string relink_file_path() { return data_file("cloud-relink.json"); }

std::optional<NeedsRelink> load_needs_relink() {
  const std::string file = relink_file_path();
  if (auto text = read_file(file); text && *text) {
    if (auto r = parse_relink(**text)) {
      // Move the older file into the secret store; drop the file only once
      // the store demonstrably holds the same bytes.
      if (write_secret(kRelinkSecret, **text)) {
        if (auto back = read_secret(kRelinkSecret); back && *back == **text) ::unlink(file.c_str());
      }
      return r;
    }
  }
  auto bytes = read_secret(kRelinkSecret);
  if (!bytes) return std::nullopt;
  return parse_relink(*bytes);
}

void mark_needs_relink(std::string_view via, const std::optional<std::string>& reason) {
  std::lock_guard lock(relink_lock());
  auto pending = load_needs_relink();
  if (!pending) {
    store_relink(NeedsRelink{now_iso8601(), std::string(via), reason});
    log_err("cloud: the cloud no longer recognises this computer's link (401 on " +
            std::string(via) + ") \u2014 sign in again");
    return;
  }
  if (!pending->reason && reason) {
    pending->reason = reason;
    store_relink(*pending);
  }
}

void clear_needs_relink() {
  // The two locks are never held together.
  clear_needs_update();
  std::lock_guard lock(relink_lock());
  if (!load_needs_relink()) return;
  (void)delete_secret(kRelinkSecret);
  ::unlink(relink_file_path().c_str());
  log_err("cloud: the cloud recognises this computer's link again");
}

void drop_needs_relink() {
  std::lock_guard lock(relink_lock());
  (void)delete_secret(kRelinkSecret);
  ::unlink(relink_file_path().c_str());
}

void relay_link_outcome(const std::string& url, bool accepted) {
  auto link = load_cloud_link();
  if (!link) return;
  auto bare = [](std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  if (bare(url) != bare(link->url)) return;
  if (accepted)
    clear_needs_relink();
  else
    mark_needs_relink("relay", std::nullopt);
}

bool is_machine_mismatch(const json::Json& error) {
  return error.is_string() && error.get_ref<const std::string&>() == "machine_mismatch";
}

void on_machine_mismatch(const std::string& body_json, std::string_view via) {
  if (!is_machine_mismatch(error_member(body_json))) return;
  mark_needs_relink(via, std::string("machine_mismatch"));
  log_err("cloud: this computer's link belongs to another computer (" + std::string(via) +
          "); sign in again");
}

void note_relay_machine_mismatch() {
  on_machine_mismatch(R"({"error":"machine_mismatch"})", "relay");
  mark_needs_relink("relay", std::nullopt);
}

void note_cloud_refusal(long status, const std::string& body_json) {
  if (status == 426) {
    note_version_too_old("http_426");
    return;
  }
  const json::Json error = error_member(body_json);
  if (error == "machine_hash_required") {
    note_version_too_old("http_426");
  } else if (status == 400 && error == "invalid_machine_hash") {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log_err("cloud: the cloud refused this computer's id");
    note_version_too_old("invalid_machine_hash");
  }
}

AccountNotice load_account_notice() {
  auto bytes = read_secret(kNoticeSecret);
  if (!bytes) return {};
  auto j = json::parse_strict(*bytes);
  if (!j || !j->is_object()) return {};
  auto n = json::from_json<AccountNotice>(*j);
  if (!n) return {};
  return std::move(*n);
}

void note_version_too_old(std::string_view via) {
  update_notice([via](AccountNotice& n) {
    if (n.needsUpdate) return;
    log_err("cloud: this version is too old for the cloud (" + std::string(via) +
            "); update Quarlo");
    n.needsUpdate = NeedsRelink{now_iso8601(), std::string(via), std::nullopt};
  });
}

void note_account_suspended(std::string_view via) {
  update_notice([via](AccountNotice& n) {
    if (n.accountSuspended) return;
    log_err("cloud: this account is suspended (" + std::string(via) + ")");
    n.accountSuspended = NeedsRelink{now_iso8601(), std::string(via), std::nullopt};
  });
}

void clear_needs_update() {
  update_notice([](AccountNotice& n) { n.needsUpdate.reset(); });
}

void clear_account_notices() {
  update_notice([](AccountNotice& n) { n = AccountNotice{}; });
}

}  // namespace quarlo
