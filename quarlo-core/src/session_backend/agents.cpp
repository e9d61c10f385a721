#include "session_backend/agents.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "server/route_helpers.h"
#include "session_host/spawn_env.h"

namespace quarlo {
namespace {

bool is_launcher(std::string_view name) {
  for (std::string_view l : {"bun", "node", "deno", "nodejs", "python", "pythonw"})
    if (name == l) return true;
  // python3, python3.12, ...
  constexpr std::string_view kPython = "python";
  if (name.size() > kPython.size() && name.substr(0, kPython.size()) == kPython) {
    return std::all_of(name.begin() + kPython.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  return false;
}

constexpr std::string_view kAgentKinds[] = {"claude", "codex", "gemini", "aider",
                                            "agy",    "qwen",  "opencode"};

}  // namespace

std::string agents_json_path() { return data_file("agents.json"); }

std::vector<AgentDef> builtin_agents() {
  return {
      {"claude", "Claude Code", "claude", "claude --continue"},
      {"codex", "Codex CLI", "codex", "codex resume --last"},
      {"gemini", "Gemini CLI", "gemini", std::nullopt},
      {"shell", "Shell", user_shell(), std::nullopt},
  };
}

std::vector<AgentDef> merge_agents_file(std::string_view bytes) {
  auto agents = builtin_agents();
  auto parsed = json::decode<std::vector<AgentDef>>(bytes);
  if (!parsed) return agents;
  for (auto& entry : *parsed) {
    if (!is_id_text(entry.id)) continue;
    auto same = std::find_if(agents.begin(), agents.end(),
                             [&](const AgentDef& a) { return a.id == entry.id; });
    if (same != agents.end())
      *same = std::move(entry);
    else
      agents.push_back(std::move(entry));
  }
  return agents;
}

std::vector<AgentDef> load_agents() {
  auto bytes = read_file(agents_json_path());
  if (!bytes || !*bytes) return builtin_agents();
  return merge_agents_file(**bytes);
}

std::optional<AgentDef> find_agent(std::string_view id) {
  for (auto& a : load_agents())
    if (a.id == id) return std::move(a);
  return std::nullopt;
}

std::string first_command_word(std::string_view command) {
  // Commands come from JSON or a checked SHELL, so they are text; anything
  // else has no word.
  auto points = utf8_code_points(command);
  if (!points) return {};
  std::string word;
  for (char32_t cp : *points) {
    if (is_unicode_space(cp)) {
      if (!word.empty()) break;
      continue;
    }
    append_utf8(word, cp);
  }
  return word;
}

bool probe_command_word(const std::string& word) {
  SpawnOptions opts;
  opts.argv = {user_shell(), "-lc", "command -v " + shell_single_quote(word) + " >/dev/null 2>&1"};
  // Its own group, so a profile that hangs is ended together with the shell.
  opts.new_process_group = true;
  auto pid = spawn_process(opts);
  if (!pid) return false;

  const auto deadline = std::chrono::steady_clock::now() + CommandProbe::kDeadline;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(*pid, &st, WNOHANG);
    if (r == *pid) return WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      (void)wait_exit_status(*pid);
      return false;
    }
    std::this_thread::sleep_for(CommandProbe::kPollEvery);
  }
}

CommandProbe::CommandProbe(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

bool CommandProbe::available(std::string_view command) {
  std::string word = first_command_word(command);
  if (word.empty()) return false;
  if (word.front() == '/') {
    struct stat st {};
    return ::stat(word.c_str(), &st) == 0;
  }
  const MonoTime began = clock_();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(word);
    if (it != cache_.end() && began - it->second.first < kCacheFor) return it->second.second;
  }
  // No lock while the shell runs: two probes of one name may overlap, the
  // later store wins.
  bool found = probe_command_word(word);
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(std::move(word), std::pair{began, found});
  return found;
}

bool command_available(std::string_view command) {
  static CommandProbe probe;
  return probe.available(command);
}

std::vector<AgentStatus> list_agent_statuses() {
  auto agents = load_agents();
  // Plain bytes rather than vector<bool>: each thread writes its own slot.
  std::vector<unsigned char> found(agents.size(), 0);
  std::vector<std::thread> probes;
  probes.reserve(agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    try {
      probes.emplace_back([&found, &agents, i] {
        try {
          found[i] = command_available(agents[i].command) ? 1 : 0;
        } catch (...) {
          found[i] = 0;
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: this agent counts as not installed.
    }
  }
  for (auto& t : probes) t.join();
  std::vector<AgentStatus> out;
  out.reserve(agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i)
    out.push_back({agents[i].id, agents[i].label, found[i] != 0});
  return out;
}

std::string agent_program_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto ends_with = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with(".js")) {
    name.resize(name.size() - 3);
    return name;
  }
  if (name.size() > 3) {
    for (std::string_view s : {".mjs", ".cjs", ".py", ".exe"}) {
      if (ends_with(s)) {
        name.resize(name.size() - s.size());
        return name;
      }
    }
  }
  // ".py" alone is a suffix with nothing before it.
  if (name == ".py") return {};
  return name;
}

std::optional<std::string> agent_kind_from_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::string candidate = agent_program_name(argv[0]);
  if (is_launcher(candidate)) {
    auto script = std::find_if(argv.begin() + 1, argv.end(),
                               [](const std::string& a) { return a.empty() || a[0] != '-'; });
    if (script == argv.end()) return std::nullopt;
    candidate = agent_program_name(*script);
  }
  for (auto kind : kAgentKinds)
    if (candidate == kind) return std::string(kind);
  return std::nullopt;
}

namespace {

HttpResponse agent_list_reply() {
  std::vector<AgentStatus> statuses;
  try {
    statuses = list_agent_statuses();
  } catch (const std::exception&) {
    // A listing that failed answers with no agents rather than an error.
    statuses.clear();
  }
  json::OrderedJson body = json::OrderedJson::object();
  body["agents"] = json::to_json(statuses);
  return HttpResponse::json(200, body);
}

}  // namespace

HttpResponse agents_route(AppState& state, Request& req) {
  auto who = authenticate_device(state, req);
  if (auto* refused = std::get_if<ErrorReply>(&who)) return *refused;
  return agent_list_reply();
}

HttpResponse admin_agents_route(AppState& state, Request& req) {
  if (auto refused = require_admin(state, req)) return *refused;
  return agent_list_reply();
}

}  // namespace quarlo
