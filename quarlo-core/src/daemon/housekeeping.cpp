#include "daemon/housekeeping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/audit.h"
#include "foundation/audit_upkeep.h"
#include "foundation/home.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/env.h"
#include "lib/utf8.h"
#include "platform/boot_time.h"
#include "session_backend/device_pins.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_backend/size_pins.h"
#include "foundation/secret_store.h"
#include "usage/stats.h"

namespace quarlo {
namespace {

constexpr std::string_view kSealedPrefix = "e1:";

void chmod_if_present(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  (void)::chmod(path.c_str(), mode);
}

bool is_sealed(std::string_view line) { return line.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

std::string seal_ad(std::string_view day) {
  std::string ad(kAuditSealLabel);
  ad.append(day);
  return ad;
}

// Writes the text to `tmp` (created or emptied, 0600) and flushes it to
// stable storage.
bool write_and_sync(const std::string& tmp, std::string_view text) {
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  if (::fchmod(fd.get(), 0600) != 0) return false;
  if (!write_all(fd.get(), text.data(), text.size())) return false;
  int rc;
  do {
    rc = ::fsync(fd.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  return ::close(fd.release()) == 0;
}

// The temporary file must give back exactly the kept lines: sealed ones
// byte for byte, the others by opening their new seal.
bool read_back_matches(const std::string& tmp, const std::vector<std::string>& kept,
                       const SecretKey& key, std::string_view ad) {
  auto text = read_file(tmp);
  if (!text || !*text || !is_valid_utf8(**text)) return false;
  auto lines = collect_lines(**text);
  if (lines.size() != kept.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (is_sealed(kept[i])) {
      if (lines[i] != kept[i]) return false;
    } else {
      auto opened = open_sealed_record_with(key, ad, lines[i]);
      if (!opened || *opened != kept[i]) return false;
    }
  }
  return true;
}

// One day; false when it still holds plain lines afterwards.
bool seal_day(const std::string& day) {
  AuditLog::WriteLock lock(audit_log());
  std::string file = path_join(audit_dir(), day + ".jsonl");
  auto text = read_file(file);
  if (!text || !*text || !is_valid_utf8(**text)) return true;  // nothing readable to seal

  std::vector<std::string> kept;
  bool plain = false;
  for (auto& line : collect_lines(**text)) {
    auto t = trim_space(line);
    if (t.empty()) continue;
    if (!is_sealed(t)) plain = true;
    kept.emplace_back(t);
  }
  if (!plain) return true;

  std::string ad = seal_ad(day);
  auto key = load_store_key();
  if (!key) {
    log_err("audit: could not seal " + day + " (" + key.error() + ") — left as it was");
    return false;
  }
  std::string sealed_text;
  for (const auto& line : kept) {
    if (is_sealed(line)) {
      sealed_text += line;
    } else {
      auto sealed = seal_record_with(*key, ad, line);
      if (!sealed) {
        log_err("audit: could not seal " + day + " (" + sealed.error() + ") — left as it was");
        return false;
      }
      sealed_text += *sealed;
    }
    sealed_text.push_back('\n');
  }

  std::string tmp = file + ".tmp";
  bool ok = write_and_sync(tmp, sealed_text) && read_back_matches(tmp, kept, *key, ad) &&
            ::rename(tmp.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    log_err("audit: sealing " + day + " did not verify — the file was left as it was");
    return false;
  }
  return true;
}

// Statistics records of sessions that ended while the daemon was stopped
// end as "while-stopped" now. Without an answer from every session host
// nothing is known to have ended, and nothing changes.
void close_statistics_of_ended_sessions() {
  auto live = live_session_ids();
  if (!live) return;
  session_stats().close_records_of_ended_sessions(*live, now_iso8601());
}

}  // namespace

// Step 7a: sessions that a failed device pin left refusing every device.
void sweep_sessions_left_refusing_devices() { (void)sweep_denied_sessions(size_pins()); }

namespace {

std::optional<std::int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool is_existing_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the saved entries of live sessions; rewrites only when one goes.
void prune_saved_sessions(const std::string& path, const std::vector<SessionEntry>& entries,
                          const std::vector<std::string>& live) {
  std::vector<SessionEntry> kept;
  std::size_t pos = 0;
  while (auto e = next_live_entry(entries, pos, live)) kept.push_back(std::move(*e));
  if (kept.size() != entries.size()) save_session_entries(path, kept);
}

void restore_saved_sessions(const std::string& path, const std::vector<SessionEntry>& entries,
                            const std::vector<std::string>& live,
                            std::vector<std::string>& messages) {
  auto shell = agent_command("shell");
  if (!shell) return;
  auto flag = env_get("QUARLO_RESTORE_AGENTS");
  const bool restore_agents = flag && trim_space(*flag) == "1";
  for (const auto& e : entries) {
    if (std::find(live.begin(), live.end(), e.id) != live.end()) continue;
    if (!is_existing_folder(e.cwd)) {
      messages.push_back("not restoring session " + e.id + ": its folder " + e.cwd + " is gone");
      continue;
    }
    std::string command = *shell;
    std::string agent = "shell";
    if (restore_agents && e.agent && *e.agent != "shell") {
      if (auto line = restore_command_line(*e.agent)) {
        command = std::move(*line);
        agent = *e.agent;
      }
    }
    auto started = start_session_with_devices({e.id, e.cwd, command, agent, e.devices});
    if (!started) {
      messages.push_back("could not restore session " + e.id + ": " + started.error().text());
      continue;
    }
    if (*started == StartOutcome::kPinFailed) {
      messages.push_back("not restoring session " + e.id + ": could not pin its device list");
      continue;
    }
    (void)set_session_meta(e.id, MetaUpdate{MetaUpdate::Roots{e.roots}});
    if (e.name) (void)set_session_meta(e.id, MetaUpdate{MetaUpdate::Name{*e.name}});
    (void)set_session_meta(e.id, MetaUpdate{MetaUpdate::Restored{}});
    messages.push_back("restored session " + e.id + " in " + e.cwd + " as " + agent);
  }
  // Unchanged, but written again: its new time marks the list as seen
  // after this boot, so the next start does not restore it twice.
  save_session_entries(path, entries);
}

}  // namespace

namespace {

// Live sessions the list lacks (a daemon stopped hard between starting a
// host and saving it) join it as they are: adopted, never restarted.
void add_unsaved_live_sessions(const std::string& path, const std::vector<NativeSession>& live,
                               std::vector<std::string>& messages) {
  auto entries = load_session_entries(path);
  bool added = false;
  const std::string now = now_iso8601();
  for (const auto& s : live) {
    auto saved = std::find_if(entries.begin(), entries.end(),
                              [&](const SessionEntry& e) { return e.id == s.id; });
    if (saved != entries.end()) continue;
    auto entry = live_session_entry(s, now);
    if (!entry) continue;
    entries.push_back(std::move(*entry));
    messages.push_back("saved live session " + s.id + ", which the saved list lacked");
    added = true;
  }
  if (added) save_session_entries(path, entries);
}

}  // namespace

// Step 8: after a reboot the saved sessions start again; otherwise the list
// keeps only the sessions that are still alive. Then every live session the
// list lacks is added to it.
void restore_or_prune_saved_sessions() {
  std::vector<std::string> messages;
  {
    auto listing = list_native_sessions();
    const bool complete = listing && listing->unreachable == 0;
    std::lock_guard lock(sessions_file_lock());
    const std::string path = sessions_json_path();
    auto entries = load_session_entries(path);
    const auto modified = mtime_ns(path);
    if (!complete) return;
    const auto boot = boot_time_seconds();
    std::vector<std::string> live;
    bool agent_live = false;
    for (const auto& s : listing->sessions) {
      live.push_back(s.id);
      if (s.agent) agent_live = true;
    }
    if (entries.empty()) {
      // Nothing to restore or prune.
    } else if (agent_live) {
      prune_saved_sessions(path, entries, live);
    } else if (!boot || !modified) {
      // The age of the list is unknown: it stays as it is.
    } else if (*modified < *boot * 1'000'000'000) {
      restore_saved_sessions(path, entries, live, messages);
    } else {
      prune_saved_sessions(path, entries, live);
    }
    add_unsaved_live_sessions(path, listing->sessions, messages);
  }
  for (const auto& m : messages) log_out(m);
}

void repair_data_dir_modes() {
  std::string dir = data_dir();
  chmod_if_present(dir, 0700);
  std::string secrets = secrets_dir();
  struct stat st {};
  if (::stat(secrets.c_str(), &st) == 0) {
    (void)::chmod(secrets.c_str(), 0700);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(secrets, ec), end; !ec && it != end;
         it.increment(ec)) {
      chmod_if_present(it->path().string(), 0600);
    }
  }
  chmod_if_present(secrets_key_path(), 0600);
  for (auto name : kCredentialFiles) chmod_if_present(data_file(name), 0600);
}

namespace {

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_stale_temporary_files_in(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    auto owner = atomic_temp_owner(name);
    if (!owner || !process_is_gone(*owner)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0)
      log_out("removed " + it->path().string() + ", left by a write that did not finish");
  }
}

}  // namespace

void remove_stale_temporary_files() {
  const std::string dir = data_dir();
  remove_stale_temporary_files_in(dir);
  const std::string uploads = data_file("uploads");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    if (it->path().string() == uploads) continue;
    remove_stale_temporary_files_in(it->path().string());
  }
}

void remove_old_version_leftovers() {
  std::string firebase = data_file("firebase-admin.json");
  struct stat st {};
  if (::lstat(firebase.c_str(), &st) == 0) (void)::unlink(firebase.c_str());

  std::string recordings = data_file("recordings");
  if (::stat(recordings.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  std::filesystem::remove_all(recordings, ec);
  if (ec)
    log_err("could not remove old session recordings: " + ec.message());
  else
    log_out("removed the session recordings left by a previous version");
}

bool seal_plain_audit_days() {
  bool all_sealed = true;
  for (const auto& day : list_audit_days())
    if (!seal_day(day)) all_sealed = false;
  return all_sealed;
}

void run_startup_audit_upkeep() {
  record_key_reset();
  sync_audit_recording_state("start");
  std::string today = now_iso8601().substr(0, 10);
  for (const auto& day : prune_audit_days(today, audit_retention_days()))
    log_out("audit: removed the " + day + " log (older than the retention)");
}

void run_startup_housekeeping() {
  repair_data_dir_modes();
  remove_stale_temporary_files();
  remove_old_version_leftovers();
  audit_log().set_sealed_files(seal_plain_audit_days());
  run_startup_audit_upkeep();
  sweep_sessions_left_refusing_devices();
  close_statistics_of_ended_sessions();
  restore_or_prune_saved_sessions();
}

}  // namespace quarlo
