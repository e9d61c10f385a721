#include "session_backend/saved_sessions.h"

#include <sys/stat.h>

#include <algorithm>

#include "session_backend/agents.h"
#include "foundation/home.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "session_backend/native.h"
#include "session_host/spawn_env.h"

namespace quarlo {

std::string sessions_json_path() { return data_file("sessions.json"); }

std::mutex& sessions_file_lock() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<SessionEntry>> parse_session_entries(std::string_view text) {
  return json::decode<std::vector<SessionEntry>>(text);
}

std::string format_session_entries(const std::vector<SessionEntry>& entries) {
  return json::dump_pretty(json::to_json(entries));
}

std::vector<SessionEntry> load_session_entries(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    // read_file's text starts with the path; the line names the file itself.
    std::string why = bytes.error();
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    log_err("sessions.json unreadable (" + why + "); treating it as empty");
    return {};
  }
  if (!*bytes) return {};
  auto entries = parse_session_entries(**bytes);
  if (!entries) {
    log_err("sessions.json is not valid; treating it as empty");
    return {};
  }
  return std::move(*entries);
}

namespace {

// A file that cannot be read back as a list is kept beside itself before a
// save replaces it: one bad entry hides every saved session from the
// reader, and the next save must not wipe them for good. False when the
// damaged file is still there and no copy could be made.
bool keep_damaged_copy(const std::string& path) {
  auto bytes = read_file(path);
  std::string reason;
  if (!bytes) {
    reason = bytes.error();
  } else if (!*bytes) {
    return true;
  } else if (auto parsed = parse_session_entries(**bytes); !parsed) {
    reason = parsed.error();
  } else {
    return true;
  }
  auto copy = copy_aside_damaged(path, "sessions", reason);
  if (copy) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;  // gone meanwhile
  log_err("sessions: not saving over " + path + ": " + copy.error());
  return false;
}

}  // namespace

void save_session_entries(const std::string& path, const std::vector<SessionEntry>& entries) {
  // Failures leave the previous file in place; the caller's request goes on,
  // but never silently.
  auto not_saved = [&](std::string why) {
    // The writer's text names the file before the reason.
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    log_err("sessions: could not save sessions.json: " + why);
  };
  const std::string dir = parent_path(path);
  if (auto made = make_dirs(dir, 0700); !made) return not_saved(made.error());
  (void)::chmod(dir.c_str(), 0700);
  if (!keep_damaged_copy(path)) return;
  if (auto written = write_file_atomic(path, format_session_entries(entries), 0600); !written)
    not_saved(written.error());
}

std::optional<SessionEntry> live_session_entry(const NativeSession& live,
                                               std::string_view created_at) {
  auto cwd = session_root(live.id);
  if (!cwd) cwd = live.root;
  if (!cwd) return std::nullopt;
  auto pin = session_device_pin(live.id);
  if (!pin) return std::nullopt;
  SessionEntry entry;
  entry.id = live.id;
  entry.name = live.name;
  entry.agent = live.agent;
  entry.roots = session_roots(live.id).value_or(std::vector<std::string>{*cwd});
  entry.cwd = std::move(*cwd);
  entry.devices = std::move(*pin);
  entry.created_at = std::string(created_at);
  return entry;
}

void remember_session(std::string_view id, std::string_view created_at) {
  if (!is_valid_session_id(id)) return;
  auto listing = list_native_sessions();
  if (!listing) return;
  auto live = std::find_if(listing->sessions.begin(), listing->sessions.end(),
                           [&](const NativeSession& s) { return s.id == id; });
  if (live == listing->sessions.end()) return;
  if (auto entry = live_session_entry(*live, created_at)) store_session_entry(*entry);
}

void remember_started_session(std::string_view id, std::string_view agent,
                              const std::vector<std::string>& folders,
                              const std::optional<std::vector<std::string>>& devices,
                              std::string_view created_at) {
  if (!is_valid_session_id(id) || folders.empty()) return;
  SessionEntry entry;
  entry.id = std::string(id);
  entry.agent = std::string(agent);
  entry.cwd = folders.front();
  entry.roots = folders;
  entry.devices = devices;
  entry.created_at = std::string(created_at);
  store_session_entry(entry);
}

void store_session_entry(const SessionEntry& entry) {
  std::lock_guard lock(sessions_file_lock());
  const std::string path = sessions_json_path();
  auto entries = load_session_entries(path);
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const SessionEntry& e) { return e.id == entry.id; });
  if (same != entries.end()) {
    std::string created = std::move(same->created_at);
    *same = entry;
    same->created_at = std::move(created);
  } else {
    entries.push_back(entry);
  }
  save_session_entries(path, entries);
}

void forget_session(std::string_view id) {
  std::lock_guard lock(sessions_file_lock());
  const std::string path = sessions_json_path();
  auto entries = load_session_entries(path);
  auto kept = std::remove_if(entries.begin(), entries.end(),
                             [&](const SessionEntry& e) { return e.id == id; });
  if (kept == entries.end()) return;
  entries.erase(kept, entries.end());
  save_session_entries(path, entries);
}

std::optional<std::string> agent_command(std::string_view agent_id) {
  auto agent = find_agent(agent_id);
  if (!agent) return std::nullopt;
  return std::move(agent->command);
}

std::optional<std::string> restore_command_line(std::string_view agent_id) {
  auto agent = find_agent(agent_id);
  if (!agent) return std::nullopt;
  if (agent->id == "shell") return std::move(agent->command);
  // The agent's own command is shell text by definition and stays unquoted.
  std::string line = agent->resume_command.value_or(agent->command);
  line += "; exec ";
  line += shell_single_quote(user_shell());
  return line;
}

std::optional<SessionEntry> next_live_entry(const std::vector<SessionEntry>& entries,
                                            std::size_t& pos,
                                            const std::vector<std::string>& live_ids) {
  while (pos < entries.size()) {
    const SessionEntry& e = entries[pos++];
    if (std::find(live_ids.begin(), live_ids.end(), e.id) != live_ids.end()) return e;
  }
  return std::nullopt;
}

}  // namespace quarlo
