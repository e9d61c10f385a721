#include "menu/simple_menu.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "app/folder_args.h"
#include "foundation/cloud_link.h"
#include "foundation/install_layout.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "lib/version.h"
#include "app/prompt.h"
#include "app/self_program.h"
#include "session_backend/native.h"
#include "commands/session_commands.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kHeaderTail = " — pick with the arrow keys and Enter; Esc to exit.\n";
constexpr std::string_view kManagedLine =
    "The Quarlo app keeps it running and up to date — keep the app open.\n";
constexpr std::string_view kWhatToDo = "What do you want to do?";
constexpr std::string_view kLeftSession = "Left the session — it is still running.\n";
constexpr std::string_view kSessionsUnavailable =
    "Sessions are not available on this computer — run `quarlo doctor`.\n";
constexpr std::string_view kNoSessionsYet = "No sessions yet — pick \"New session\" to start one.\n";
constexpr std::string_view kEndIt = "End it? Whatever runs in it stops, on every device.";
constexpr std::string_view kSignOutQuestion =
    "Sign out? This unlinks this computer from your cloud account, and remote access stops.";
constexpr std::string_view kUninstallQuestion =
    "Uninstall? It stops, your sessions end and the program is deleted; paired phones are "
    "remembered.";
constexpr std::string_view kReachQuestion = "How will your phone reach this computer?";
constexpr std::string_view kSameNetwork = "On the same network (scan a QR code)";
constexpr std::string_view kFromAnywhere =
    "From anywhere (after signing in and turning on remote access)";
constexpr std::string_view kPairedYet = "Press Enter when your phone is paired";
constexpr std::string_view kNameQuestion = "Name (leave empty for a generated one)";
constexpr std::string_view kAgentQuestion = "Run which agent?";
constexpr std::string_view kFolderQuestion = "Start in folder";
constexpr std::string_view kOpenNow = "Open it now?";
constexpr std::string_view kCouldNotRun = "quarlo: could not run that: ";

void attach_and_say_left(const std::string& id) {
  run_self_and_wait({"session", "attach", id});
  cli_out(kLeftSession);
}

void pair_flow() {
  auto how = select_prompt(kReachQuestion, {std::string(kSameNetwork), std::string(kFromAnywhere)});
  if (!how) return;
  if (*how == 1) {
    if (!load_cloud_link()) {
      run_self_and_wait({"cloud", "login"});
      if (!load_cloud_link()) return;
    }
    run_self_and_wait({"remote", "on"});
  }
  run_self_and_wait({"pair"});
  (void)text_prompt(kPairedYet);
}

void new_session_flow(std::uint16_t port) {
  auto client = new_cli_admin_client(port);
  auto agents = client.get_agents();
  if (!agents) {
    cli_out(admin_error_text(agents.error(), start_hint()) + "\n");
    return;
  }
  std::vector<AgentStatus> installed;
  for (const auto& a : *agents)
    if (a.installed) installed.push_back(a);

  auto name = text_prompt(kNameQuestion);
  if (!name) return;

  std::optional<std::string> agent;
  if (installed.size() == 1) agent = installed.front().id;
  if (installed.size() >= 2) {
    std::vector<std::string> labels;
    std::size_t claude = 0;
    for (std::size_t i = 0; i < installed.size(); ++i) {
      labels.push_back(installed[i].label);
      if (installed[i].id == "claude") claude = i;
    }
    auto chosen = select_prompt(kAgentQuestion, labels, claude);
    if (!chosen) return;
    agent = installed[*chosen].id;
  }

  const std::optional<std::string> here = current_folder();
  auto folder = text_prompt(kFolderQuestion, here);
  if (!folder) return;
  SessionNewRequest request;
  const std::string_view trimmed = trim_space(*name);
  if (!trimmed.empty()) request.name = std::string(trimmed);
  request.agent = agent;
  if (!folder->empty())
    request.folders.push_back(*folder);
  else if (here)
    request.folders.push_back(*here);
  request.port = port;

  auto started = run_session_new(request);
  if (!started) {
    cli_out(started.error() + "\n");
    return;
  }
  print_session_started(*started);
  if (confirm_prompt(kOpenNow, true)) attach_and_say_left(started->id);
}

// The chosen item's action; false when the menu ends with it.
bool carry_out(MenuItem item, std::uint16_t port) {
  switch (item) {
    case MenuItem::kShowStatus:
      run_self_and_wait({"status"});
      return true;
    case MenuItem::kPairPhone:
      pair_flow();
      return true;
    case MenuItem::kNewSession:
      new_session_flow(port);
      return true;
    case MenuItem::kAttachSession:
      if (auto id = pick_live_session("Attach which session?")) attach_and_say_left(*id);
      return true;
    case MenuItem::kQuitSession:
      if (auto id = pick_live_session("Quit which session?"); id && confirm_prompt(kEndIt, false))
        run_self_and_wait({"session", "quit", *id});
      return true;
    case MenuItem::kSignIn:
      run_self_and_wait({"cloud", "login"});
      return true;
    case MenuItem::kSignOut:
      if (confirm_prompt(kSignOutQuestion, false)) run_self_and_wait({"cloud", "logout"});
      return true;
    case MenuItem::kViewLogs:
      run_self_and_wait({"logs"});
      return true;
    case MenuItem::kUninstall:
      if (!confirm_prompt(kUninstallQuestion, false)) return true;
      run_self_and_wait({"uninstall", "--yes"});
      return false;
    case MenuItem::kExit:
      return false;
  }
  return false;
}

}  // namespace

std::vector<MenuItem> menu_items(bool linked, bool standalone) {
  std::vector<MenuItem> items = {MenuItem::kShowStatus, MenuItem::kPairPhone,
                                 MenuItem::kNewSession, MenuItem::kAttachSession,
                                 MenuItem::kQuitSession};
  items.push_back(linked ? MenuItem::kSignOut : MenuItem::kSignIn);
  items.push_back(MenuItem::kViewLogs);
  if (standalone) items.push_back(MenuItem::kUninstall);
  items.push_back(MenuItem::kExit);
  return items;
}

std::string_view menu_item_label(MenuItem item) {
  switch (item) {
    case MenuItem::kShowStatus: return "Show status";
    case MenuItem::kPairPhone: return "Pair phone";
    case MenuItem::kNewSession: return "New session";
    case MenuItem::kAttachSession: return "Attach session";
    case MenuItem::kQuitSession: return "Quit session";
    case MenuItem::kSignIn: return "Sign in";
    case MenuItem::kSignOut: return "Sign out";
    case MenuItem::kViewLogs: return "View logs";
    case MenuItem::kUninstall: return "Uninstall";
    case MenuItem::kExit: return "Exit";
  }
  return "";
}

void run_simple_menu(std::uint16_t port) {
  std::string header = "quarlo " + std::string(kVersion) + std::string(kHeaderTail);
  if (is_managed_install()) header += kManagedLine;
  cli_out(header);
  for (;;) {
    cli_out("\n");
    const auto items = menu_items(load_cloud_link().has_value(), headless_install_dir().has_value());
    std::vector<std::string> labels;
    for (MenuItem item : items) labels.emplace_back(menu_item_label(item));
    auto chosen = select_prompt(kWhatToDo, labels);
    if (!chosen) return;
    if (!carry_out(items[*chosen], port)) return;
  }
}

bool is_interactive_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::optional<std::string> pick_live_session(std::string_view question) {
  if (!session_host_available()) {
    cli_out(kSessionsUnavailable);
    return std::nullopt;
  }
  const auto sessions = list_native_sessions_or_empty();
  if (sessions.empty()) {
    cli_out(kNoSessionsYet);
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (const auto& s : sessions) lines.push_back(session_line(s));
  auto chosen = select_prompt(question, lines);
  if (!chosen) return std::nullopt;
  return sessions[*chosen].id;
}

void run_self_and_wait(const std::vector<std::string>& args) {
  SpawnOptions so;
  so.argv.push_back(self_program());
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  // Ctrl-C and Ctrl-\ while the child owns the terminal are the child's,
  // also a key pressed between two raw modes; the spawn helper gives the
  // child the default handling back.
  struct sigaction ignore {}, previous_int {}, previous_quit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &previous_int);
  ::sigaction(SIGQUIT, &ignore, &previous_quit);
  auto pid = spawn_process_errno(so);
  if (pid) (void)wait_exit_status(*pid);
  ::sigaction(SIGQUIT, &previous_quit, nullptr);
  ::sigaction(SIGINT, &previous_int, nullptr);
  if (!pid) cli_err(std::string(kCouldNotRun) + errno_text(pid.error()) + "\n");
}

bool confirm_prompt(std::string_view question, bool default_yes) {
  auto answer = yes_no_prompt(question, default_yes);
  return answer && *answer;
}

}  // namespace quarlo::cli
