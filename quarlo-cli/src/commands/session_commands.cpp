// `session list` (`ls`, and the older `sessions`), `session new`, `session
// attach` (`open`, and the older `attach`), `session quit` (`kill`) and
// `session rename`. Listing and opening read the live sessions through the
// run directory; starting, ending and renaming go through the daemon.
#include "commands/session_commands.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/commands.h"
#include "commands/device_commands.h"
#include "app/folder_args.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/json_record.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "commands/session_texts.h"

namespace quarlo::cli {
namespace {

namespace text = session_text;
using json::Json;

constexpr std::size_t kMaxSessionFolders = 8;
constexpr std::uint64_t kSeedStep = 6364136223846793005ull;

void require_sessions_available() {
  if (!session_host_available()) exit_with_error(text::kUnavailable);
}

// Sessions refuse such a name whatever its length: said before anything
// starts, since "try a shorter one" would name the wrong cause.
bool holds_control_character(std::string_view name) {
  const auto cps = utf8_code_points(name);
  return !cps || std::any_of(cps->begin(), cps->end(),
                             [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); });
}

NativeSession found_or_fail(std::string_view typed, const std::vector<NativeSession>& sessions) {
  SessionLookup outcome = find_session(typed, sessions);
  if (auto* s = std::get_if<NativeSession>(&outcome)) return *s;
  exit_with_error(session_lookup_error_text(typed, outcome));
}

// Replaces this process with the attach client for the session.
[[noreturn]] void open_session(const std::string& id) {
  auto command = native_attach_command(id);
  if (!command) {
    if (command.error().is<SessionEngineError::Unavailable>())
      exit_with_error(command.error().text());
    exit_with_error(text::kCannotOpen);
  }
  cli_err(std::string(text::kLeaveKeys) + "\n");
  const auto& argv = command->argv;
  const std::string program =
      find_program(argv.front(), env_get("PATH").value_or("")).value_or(argv.front());
  const std::vector<std::string> env = env_block(env_snapshot());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Every descriptor of ours is close-on-exec: the attach client gets only
  // the terminal.
  ::execve(program.c_str(), args.data(), envp.data());
  exit_with_error("could not open " + id + ": " + std::strerror(errno));
}

std::string pick_session(const std::vector<NativeSession>& sessions) {
  if (sessions.empty()) exit_with_error(text::kNoSessionsToOpen);
  if (sessions.size() == 1) return sessions.front().id;
  std::string list;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    std::string number = std::to_string(i + 1);
    list += std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number + "  " +
            session_line(sessions[i]) + "\n";
  }
  cli_out(list);
  if (!::isatty(STDIN_FILENO)) exit_with_error(text::kNameOne);
  cli_out(std::string(text::kWhichOne) + std::to_string(sessions.size()) + "] ");
  auto answer = read_input_line();
  if (!answer) exit_with_error(text::kNoChoice);
  const std::string_view a = trim_space(*answer);
  std::size_t n = 0;
  bool number = !a.empty() && a.size() <= 9;
  for (char c : a) {
    number = number && c >= '0' && c <= '9';
    if (number) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (number && n >= 1 && n <= sessions.size()) return sessions[n - 1].id;
  return found_or_fail(a, sessions).id;
}

}  // namespace

SessionLookup find_session(std::string_view typed, const std::vector<NativeSession>& sessions) {
  const std::string_view t = trim_space(typed);
  if (t.empty()) return SessionNotFound{};
  for (const auto& s : sessions)
    if (s.id == t) return s;
  std::vector<const NativeSession*> named;
  for (const auto& s : sessions)
    if (s.name == t) named.push_back(&s);
  if (named.empty()) {
    for (const auto& s : sessions)
      if (s.name && same_ignoring_ascii_case(*s.name, t)) named.push_back(&s);
  }
  if (named.empty()) return SessionNotFound{};
  if (named.size() == 1) return *named.front();
  SessionsAlike alike;
  for (const auto* s : named) alike.ids.push_back(s->id);
  return alike;
}

std::string session_lookup_error_text(std::string_view typed, const SessionLookup& outcome) {
  const std::string quoted = quoted_text(trim_space(typed));
  if (const auto* alike = std::get_if<SessionsAlike>(&outcome)) {
    std::string ids;
    for (const auto& id : alike->ids) ids += (ids.empty() ? "" : ", ") + id;
    return std::string(text::kSeveralBefore) + quoted + " (" + ids + ")" +
           std::string(text::kSeveralAfter);
  }
  return std::string(text::kNoSuchBefore) + quoted + std::string(text::kNoSuchAfter);
}

std::string session_display_name(const NativeSession& session) {
  return session.name ? *session.name : session.id;
}

std::string session_line(const NativeSession& session) {
  std::string out = session_display_name(session);
  if (session.name) out += " [" + session.id + "]";
  if (session.agent) out += " · " + *session.agent;
  if (session.root) out += " · " + *session.root;
  return out;
}

std::string session_id_candidates(std::uint64_t seed, const std::vector<std::string>& live_ids) {
  for (;;) {
    std::string id(kGeneratedIdPrefix);
    std::uint64_t rest = seed;
    for (int i = 0; i < 6; ++i) {
      id += kGeneratedIdAlphabet[rest % kGeneratedIdAlphabet.size()];
      rest /= kGeneratedIdAlphabet.size();
    }
    if (std::find(live_ids.begin(), live_ids.end(), id) == live_ids.end()) return id;
    seed = seed * kSeedStep + 1;
  }
}

std::uint64_t session_id_seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint64_t>(ns) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
}

Result<SessionNewResult> run_session_new(const SessionNewRequest& request) {
  auto client = new_cli_admin_client(resolve_port(request.port));

  if (request.name && holds_control_character(trim_space(*request.name)))
    return fail(std::string(text::kNameControlCharacter));

  std::string agent;
  if (request.agent) {
    agent = *request.agent;
  } else {
    auto agents = client.get_agents();
    if (!agents) return fail(session_start_error_text(agents.error()));
    agent = "shell";
    for (const auto& a : *agents)
      if (a.id == "claude" && a.installed) agent = "claude";
  }

  // Every argument is checked before the session is asked for.
  const std::optional<std::string> here = current_folder();
  const std::string home = home_dir();
  std::vector<std::string> folders;
  if (request.folders.empty()) {
    if (!here) return fail(std::string(text::kFolderGone));
    folders.push_back(expand_and_canonicalize(*here, home));
  } else {
    if (request.folders.size() > kMaxSessionFolders)
      return fail(std::string(text::kTooManyFolders));
    for (const auto& typed : request.folders) {
      // A folder relative to one that is gone would quietly become "/".
      const std::string_view t = trim_space(typed);
      if (!here && !t.empty() && !t.starts_with('/') && !t.starts_with('~'))
        return fail(std::string(text::kFolderGone));
      auto resolved = resolve_folder_arg(typed, here.value_or("/"));
      if (!resolved) return fail(resolved.error());
      folders.push_back(expand_and_canonicalize(*resolved, home));
    }
  }

  std::vector<DeviceView> devices;
  if (!request.devices.empty()) {
    auto all = client.get_devices();
    if (!all) return fail(session_start_error_text(all.error()));
    for (const auto& typed : request.devices) {
      auto found = find_device(*all, typed);
      if (!found) return fail(found.error());
      devices.push_back(*found);
    }
  }

  std::vector<std::string> live;
  for (const auto& s : list_native_sessions_or_empty()) live.push_back(s.id);
  const std::string name = request.name ? std::string(trim_space(*request.name)) : std::string();
  std::string id;
  if (is_valid_session_id(name) && std::find(live.begin(), live.end(), name) == live.end())
    id = name;
  else
    id = session_id_candidates(session_id_seed(), live);

  const Json body = {{"id", id}, {"agent", agent}, {"roots", folders}};
  auto started = client.admin_request("POST", "/admin/sessions", &body);
  if (!started) {
    // The admin routes refuse a wrong token with 401; a 403 here is the
    // daemon saying a folder lies outside the ones this computer allows.
    AdminError e = started.error();
    if (e == AdminError::kRefused && client.last_status() == 403) e = AdminError::kRejected;
    return fail(session_start_error_text(e));
  }

  SessionNewResult result{id, agent, folders.front(), std::nullopt};
  if (started->is_object() && started->contains("roots")) {
    if (const auto roots = json_string_list((*started)["roots"]); roots && !roots->empty())
      result.folder = roots->front();
  }

  if (!name.empty() && name != id) {
    if (!client.rename_session(id, name))
      result.warning = std::string(text::kNameRefusedBefore) + quoted_text(name) +
                       std::string(text::kNameRefusedAfter) + id;
  }
  std::vector<std::string> not_given;
  for (const auto& d : devices) {
    if (!d.allowedSessions) continue;  // it reaches every session already
    std::vector<std::string> sessions = *d.allowedSessions;
    sessions.push_back(id);
    if (!client.set_device_permissions(d.id, Json{{"allowedSessions", sessions}}))
      not_given.push_back(device_display_name(d));
  }
  if (!not_given.empty()) {
    std::string names;
    for (const auto& n : not_given) names += (names.empty() ? "" : ", ") + n;
    result.warning = std::string(text::kNotGivenTo) + names;
  }
  return result;
}

int list_sessions_command() {
  require_sessions_available();
  const auto sessions = list_native_sessions_or_empty();
  if (sessions.empty()) {
    cli_out(std::string(text::kNoSessions) + "\n");
    return kExitOk;
  }
  std::string out;
  for (const auto& s : sessions) {
    out += pad_right(s.id, 16) + " " + pad_right(s.agent.value_or("-"), 10) + " " +
           s.root.value_or("-");
    if (s.name) out += "  \"" + *s.name + "\"";
    out += "\n";
  }
  cli_out(out);
  return kExitOk;
}

void print_session_started(const SessionNewResult& result) {
  if (result.warning) cli_err(*result.warning + "\n");
  cli_out(std::string(text::kStarted) + result.id + " (" + result.agent + ") in " + result.folder +
          "\n" + std::string(text::kOpenItHere) + result.id + "\n");
}

int session_new_command(const SessionNewRequest& request) {
  auto result = run_session_new(request);
  if (!result) exit_with_error(result.error());
  print_session_started(*result);
  if (request.attach) session_attach_command(result->id);
  return kExitOk;
}

void session_attach_command(const std::optional<std::string>& typed) {
  require_sessions_available();
  const auto sessions = list_native_sessions_or_empty();
  open_session(typed ? found_or_fail(*typed, sessions).id : pick_session(sessions));
}

int run_session_list_command(const Command&) { return list_sessions_command(); }

int run_session_new_command(const Command& command) {
  return session_new_command(SessionNewRequest{command.name, command.agent, command.folders,
                                               command.devices, command.port, command.attach});
}

int run_session_attach_command(const Command& command) { session_attach_command(command.session); }

int run_session_quit_command(const Command& command) {
  const std::string typed = command.session.value_or("");
  const NativeSession session = found_or_fail(typed, list_native_sessions_or_empty());
  auto client = new_cli_admin_client(resolve_port(command.port));
  if (auto r = client.end_session(session.id); !r) exit_with_error(admin_failure_text(r.error()));
  cli_out(std::string(text::kEnded) + std::string(trim_space(typed)) + "\n");
  return kExitOk;
}

int run_session_rename_command(const Command& command) {
  const std::string name(trim_space(command.name.value_or("")));
  if (name.empty()) exit_with_error(text::kGiveAName);
  if (holds_control_character(name)) exit_with_error(text::kNameControlCharacter);
  require_sessions_available();
  const std::string typed = command.session.value_or("");
  const NativeSession session = found_or_fail(typed, list_native_sessions_or_empty());
  auto client = new_cli_admin_client(resolve_port(command.port));
  if (auto r = client.rename_session(session.id, name); !r) {
    if (r.error() == AdminError::kRejected) exit_with_error(text::kNameNotAccepted);
    exit_with_error(admin_failure_text(r.error()));
  }
  cli_out("Renamed " + std::string(trim_space(typed)) + " to \"" + name + "\".\n");
  return kExitOk;
}

}  // namespace quarlo::cli
