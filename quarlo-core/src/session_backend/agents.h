// The agents a session can run: four built-in ones (claude, codex, gemini
// and a plain shell), replaced or extended by the user's `agents.json`; which
// of them are installed on this computer; and which known agent program a
// running process is. The list is read afresh on every use, so an edit of
// `agents.json` counts from the next request on.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/json_record.h"
#include "auth/ratelimit.h"
#include "server/router.h"

namespace quarlo {

struct AgentDef {
  std::string id;
  std::string label;
  // Shell text, run as it stands.
  std::string command;
  std::optional<std::string> resume_command;

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &AgentDef::id), json::field("label", &AgentDef::label),
                      json::field("command", &AgentDef::command),
                      json::optional_field("resumeCommand", &AgentDef::resume_command)};
  }
  bool operator==(const AgentDef&) const = default;
};

struct AgentStatus {
  std::string id;
  std::string label;
  bool installed = false;

  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &AgentStatus::id), json::field("label", &AgentStatus::label),
                      json::field("installed", &AgentStatus::installed)};
  }
  bool operator==(const AgentStatus&) const = default;
};

// `agents.json` in the data directory.
std::string agents_json_path();

// claude, codex, gemini and shell, in this order.
std::vector<AgentDef> builtin_agents();

// The built-ins merged with `agents.json`: an entry with a known id replaces
// that agent in place, a new id is appended. A file that is missing,
// unreadable or invalid in any way leaves the built-ins; an entry whose id
// is empty or not made of letters, digits, "-" and "_" is dropped alone.
std::vector<AgentDef> load_agents();
// The same merge over a file's bytes, for tests.
std::vector<AgentDef> merge_agents_file(std::string_view bytes);

// The agent with this id (letter case counts), or nothing.
std::optional<AgentDef> find_agent(std::string_view id);

// The first word of a command, words separated by Unicode white space;
// empty when there is none.
std::string first_command_word(std::string_view command);

// Whether commands are installed: an absolute first word must exist; any
// other is looked up by the user's login shell (`command -v`), at most once
// per 30 s per name, each probe ended after 5 s.
class CommandProbe {
 public:
  static constexpr std::chrono::seconds kCacheFor{30};
  static constexpr std::chrono::seconds kDeadline{5};
  static constexpr std::chrono::milliseconds kPollEvery{10};

  explicit CommandProbe(MonotonicClock clock = {});
  bool available(std::string_view command);

 private:
  MonotonicClock clock_;
  std::mutex mu_;
  // Never holds absolute paths; never shrinks (one entry per name asked).
  std::map<std::string, std::pair<MonoTime, bool>, std::less<>> cache_;
};

// Runs `command -v <word>` in `shell -lc`; false on any failure or after 5 s
// (the shell is killed and reaped).
bool probe_command_word(const std::string& word);

// The process-wide probe.
bool command_available(std::string_view command);

// One status per agent of load_agents, in order; the probes run at once.
std::vector<AgentStatus> list_agent_statuses();

// The agent program a process runs, from its argument vector: one of
// claude, codex, gemini, aider, agy, qwen, opencode; scripts started by a
// launcher (node, bun, deno, python...) are named by their script.
std::optional<std::string> agent_kind_from_argv(const std::vector<std::string>& argv);
// The name compared: the last path component, lower-cased, with one script
// or program suffix removed.
std::string agent_program_name(std::string_view path);

// GET /agents and GET /admin/agents.
HttpResponse agents_route(AppState& state, Request& req);
HttpResponse admin_agents_route(AppState& state, Request& req);

}  // namespace quarlo
