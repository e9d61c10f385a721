#include "files/uploads_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "files/uploads.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/log.h"
#include "lib/numbers.h"
#include "lib/session_id.h"
#include "lib/thread.h"
#include "lib/utf8.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

// The sweep walks the uploads folder and calls into session management.
constexpr std::size_t kUploadsSweepStack = 1024 * 1024;

using Clock = std::chrono::system_clock;

// Whole seconds since the entry's own change (links not followed); an entry
// dated in the future is of age 0.
std::uint64_t age_seconds(const struct stat& st, Clock::time_point now) {
  const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now <= mtime) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The names of the session folders in the open uploads folder.
std::vector<std::string> session_folders(int top) {
  std::vector<std::string> out;
  for (auto& n : folder_entry_names(top).value_or(std::vector<std::string>{}))
    if (is_id_text(n) && is_real_folder_at(top, n)) out.push_back(std::move(n));
  return out;
}

// The `kept` list of the state file, or nothing when there is no usable one.
std::optional<std::vector<std::string>> read_kept(const std::string& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto j = json::parse_strict(**text);
  if (!j || !j->is_object()) return std::nullopt;
  auto kept = j->find("kept");
  if (kept == j->end() || !kept->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *kept)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The youngest entry of a folder is younger than a day.
bool has_recent_entry(int top, const std::string& id, Clock::time_point now) {
  UniqueFd folder = open_folder_at(top, id);
  if (!folder) return false;
  for (const auto& n : folder_entry_names(folder.get()).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        age_seconds(st, now) < kEndedFolderQuietSeconds)
      return true;
  }
  return false;
}

}  // namespace

SweepSessions sweep_sessions(const AppState& state) {
  if (!state.session_lookup) return {};
  return {state.session_lookup->live_session_ids(), state.session_lookup->saved_session_ids()};
}

std::uint64_t upload_max_age_seconds(const std::optional<std::string>& days) {
  constexpr std::uint64_t kDay = 86400;
  std::uint64_t n = kDefaultUploadMaxAgeDays;
  if (days)
    if (auto v = parse_unsigned<std::uint64_t>(trim_space(*days))) n = *v;
  return n > UINT64_MAX / kDay ? UINT64_MAX : n * kDay;
}

std::size_t sweep_uploads(const std::string& uploads, const SweepSessions& sessions,
                          Clock::time_point now) {
  const std::uint64_t max_age = upload_max_age_seconds(env_get("QUARLO_UPLOAD_MAX_AGE_DAYS"));
  std::vector<std::string> keep = sessions.saved;

  const std::string state_path = path_join(uploads, kUploadsSweepStateName);
  UniqueFd top = is_real_folder_at(AT_FDCWD, uploads) ? open_folder_at(AT_FDCWD, uploads) : UniqueFd();
  if (auto kept = read_kept(state_path)) {
    keep.insert(keep.end(), kept->begin(), kept->end());
  } else {
    // The first sweep: what is here now was here before anything could end.
    std::vector<std::string> present = top ? session_folders(top.get()) : std::vector<std::string>{};
    std::sort(present.begin(), present.end());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    json::OrderedJson state = json::OrderedJson::object();
    state["firstSweepMs"] = ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
    state["kept"] = present;
    (void)write_file_atomic(state_path, json::dump(state), 0600);  // a failure: first again next time
    keep.insert(keep.end(), present.begin(), present.end());
  }
  if (!top) return 0;

  std::size_t removed = 0;
  for (const auto& id : session_folders(top.get())) {
    std::lock_guard lock(uploads_lock());
    if (!is_real_folder_at(top.get(), id)) continue;
    const bool ended = sessions.live && !contains(*sessions.live, id) && !contains(keep, id);
    if (ended && !has_recent_entry(top.get(), id, now)) {
      removed += empty_and_remove_folder(top.get(), id, [](const struct stat&) { return true; });
      continue;
    }
    if (max_age == 0) continue;
    removed += empty_and_remove_folder(
        top.get(), id, [&](const struct stat& st) { return age_seconds(st, now) >= max_age; });
  }
  return removed;
}

void uploads_sweep_loop(std::shared_ptr<AppState> state) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now < due ? state->shutdown.wait_for(due - now) : state->shutdown.is_set()) return;
    // A tick that fell due during a long sweep is taken at once.
    due += kUploadsSweepEvery;
    std::size_t removed = 0;
    try {
      removed = sweep_uploads(uploads_dir(), sweep_sessions(*state), Clock::now());
    } catch (const std::exception& e) {
      log_err(std::string("uploads: the sweep failed: ") + e.what());
      continue;
    }
    if (removed > 0) log_out("uploads: removed " + std::to_string(removed) + " old file(s)");
  }
}

std::shared_future<void> start_uploads_sweep(std::shared_ptr<AppState> state) {
  auto t = start_awaitable_thread("uploads-sweep", kUploadsSweepStack,
                                  [state] { uploads_sweep_loop(state); });
  if (!t) {
    log_err("uploads: could not start the sweep (" + errno_text(t.error()) + ")");
    return ready_future();
  }
  return *t;
}

}  // namespace quarlo
