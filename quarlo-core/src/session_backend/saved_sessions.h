// The saved session list, `sessions.json`: every session a user started,
// kept so that the sessions come back after the computer restarts (session
// hosts outlive the daemon, not a reboot). The routes remember a session
// when it starts or is renamed and forget it when they end it; the daemon's
// start-up restores or prunes the list.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

struct SessionEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> agent;
  // The first folder, where a restored session starts.
  std::string cwd;
  std::vector<std::string> roots;
  // Nothing: every device is admitted; an empty list admits none.
  std::optional<std::vector<std::string>> devices;
  // YYYY-MM-DDTHH:MM:SSZ of the first save; a later save keeps it.
  std::string created_at;

  // The file's member order.
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &SessionEntry::id),
                      json::skip_empty("name", &SessionEntry::name),
                      json::skip_empty("agent", &SessionEntry::agent),
                      json::field("cwd", &SessionEntry::cwd),
                      json::optional_field("roots", &SessionEntry::roots),
                      json::skip_empty("devices", &SessionEntry::devices),
                      json::field("createdAt", &SessionEntry::created_at)};
  }
  bool operator==(const SessionEntry&) const = default;
};

// `sessions.json` in the data directory.
std::string sessions_json_path();

// Held by every read-modify-write of the file, from the read to the rename,
// and by the start-up restore across its session starts. Always the first
// lock taken.
std::mutex& sessions_file_lock();

// The file's contents: a strict JSON array of entries, or the reader's error.
Result<std::vector<SessionEntry>> parse_session_entries(std::string_view text);
// Pretty-printed with two spaces, no line feed after the closing bracket;
// "[]" for none.
std::string format_session_entries(const std::vector<SessionEntry>& entries);

// The entries in file order. A missing file is an empty list; an unreadable
// or invalid one is an empty list with one line on standard error.
std::vector<SessionEntry> load_session_entries(const std::string& path);
// Writes the list (folder 0700, file 0600, by rename). A file that is there
// but cannot be read as a list is copied aside first; when that copy cannot
// be made, the file is left as it is. A failure is logged as "sessions:
// could not save sessions.json: <reason>" and not reported: the sessions
// themselves are real, and whoever asked for the change still gets them.
void save_session_entries(const std::string& path, const std::vector<SessionEntry>& entries);

// Saves a live session as its host describes it (folder, folders, name,
// agent, device pin), after a rename. Skipped silently when the id is
// unsafe, the session is not live, it has no folder or its pin cannot be
// read.
void remember_session(std::string_view id, std::string_view created_at);

// Saves a session the daemon has just started from what it asked the host
// for, without asking the host anything: a host slow to answer must not
// leave a live session unsaved.
void remember_started_session(std::string_view id, std::string_view agent,
                              const std::vector<std::string>& folders,
                              const std::optional<std::vector<std::string>>& devices,
                              std::string_view created_at);

// The entry of a live session as its host describes it, or nothing (see
// remember_session). Blocking: asks the host.
struct NativeSession;
std::optional<SessionEntry> live_session_entry(const NativeSession& live,
                                               std::string_view created_at);

// Stores the entry, replacing one with the same id in place and keeping its
// createdAt; otherwise appends it. Takes the sessions file lock.
void store_session_entry(const SessionEntry& entry);
// Removes every entry with this id; rewrites the file only when one was
// there. Takes the sessions file lock.
void forget_session(std::string_view id);

// The `command` of the agent with this id, or nothing.
std::optional<std::string> agent_command(std::string_view agent_id);
// The command line that restarts an agent: for "shell" its command; for
// another agent its resume command (else its command) followed by
// "; exec " and the user's quoted shell, so the terminal goes on as a shell
// when the agent ends. Nothing for an unknown agent.
std::optional<std::string> restore_command_line(std::string_view agent_id);

// One step of the prune walk: the next entry from `pos` on (in file order)
// whose id is live, with `pos` moved past it; nothing at the end.
std::optional<SessionEntry> next_live_entry(const std::vector<SessionEntry>& entries,
                                            std::size_t& pos,
                                            const std::vector<std::string>& live_ids);

}  // namespace quarlo
