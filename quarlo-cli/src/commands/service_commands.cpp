// `start` (and its older names `install`, `upgrade`, `enable`), `stop`
// (`disable`), `restart` and `uninstall`: set the background service up, turn
// it on and off, and remove the program. Results go to standard output;
// failures end through exit_with_error. Only `uninstall` ends sessions.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/commands.h"
#include "foundation/data_folder.h"
#include "foundation/home.h"
#include "foundation/install_layout.h"
#include "foundation/token.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "server/listen.h"
#include "service/service_control.h"
#include "service/service_texts.h"
#include "session_backend/end_all.h"
#include "session_backend/saved_sessions.h"

namespace quarlo::cli {
namespace {

namespace text = service_text;

enum class StartOutcome { kStarted = 0, kRestarted = 1, kAlreadyRunning = 2, kSetUpNotStarted = 3 };

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void put_marker(const std::string& path) { (void)write_file_atomic(path, "", 0600); }

[[noreturn]] void could_not_start(std::string_view why) {
  exit_with_error(std::string(text::kCouldNotStart) + std::string(why));
}

// --port, else the installed port, else PORT, else the default.
std::uint16_t service_port(const Command& command) {
  if (command.port) return *command.port;
  if (auto p = installed_port()) return *p;
  if (auto env = env_get("PORT")) {
    if (auto p = parse_port(*env)) return *p;
  }
  return kDefaultDaemonPort;
}

std::string domain() { return "gui/" + user_id_text(); }
std::string service_target() { return domain() + "/" + std::string(kLaunchdLabel); }

// The linger step of a systemd start: the hint to print when it failed.
std::optional<std::string> turn_linger_on() {
  const std::string user = current_user();
  auto state = loginctl({"show-user", user, "--property=Linger", "--value"});
  if (state && trim_space(*state) == "yes") return std::nullopt;
  if (loginctl({"enable-linger", user})) {
    put_marker(linger_marker_path());
    return std::nullopt;
  }
  return std::string(text::kEnableLinger) + shell_word(user);
}

StartOutcome start_direct_mode(const std::string& package, std::uint16_t port) {
  if (!activation_allowed()) return StartOutcome::kSetUpNotStarted;
  StartOutcome outcome = StartOutcome::kStarted;
  if (running_daemon_pid()) {
    if (runs_this_program(package)) return StartOutcome::kAlreadyRunning;
    (void)stop_direct();
    outcome = StartOutcome::kRestarted;
  }
  auto started = start_direct(package, port);
  if (!started) could_not_start(started.error());
  return outcome;
}

// `first_run` is set when there was no unit yet.
StartOutcome start_systemd(const std::string& package, std::uint16_t port, bool& first_run,
                           std::optional<std::string>& linger_hint) {
  const std::string unit_path = service_file_path();
  const std::string unit = render_unit(package, port);
  auto existing = read_file(unit_path);
  if (!existing || !*existing) first_run = true;
  const bool changed = !existing || !*existing || **existing != unit;
  if (changed) {
    if (auto made = make_dirs(parent_path(unit_path), 0755); !made) could_not_start(made.error());
    if (auto w = write_file_atomic(unit_path, unit, 0644); !w) could_not_start(w.error());
  }
  if (!activation_allowed()) return StartOutcome::kSetUpNotStarted;

  // A daemon left over from direct mode would hold the port.
  (void)stop_direct();
  auto must = [](Status s) {
    if (!s) could_not_start(s.error());
  };
  if (changed) must(systemctl({"daemon-reload"}));
  must(systemctl({"enable", std::string(kUnitName)}));
  auto active = systemctl_status({"is-active", "--quiet", std::string(kUnitName)});
  StartOutcome outcome;
  if (active && *active == 0) {
    if (!changed && runs_this_program(package)) {
      outcome = StartOutcome::kAlreadyRunning;
    } else {
      must(systemctl({"restart", std::string(kUnitName)}));
      outcome = StartOutcome::kRestarted;
    }
  } else {
    (void)systemctl({"reset-failed", std::string(kUnitName)});
    must(systemctl({"start", std::string(kUnitName)}));
    outcome = StartOutcome::kStarted;
  }
  linger_hint = turn_linger_on();
  return outcome;
}

std::string_view outcome_line(StartOutcome outcome, bool direct) {
  switch (outcome) {
    case StartOutcome::kStarted:
      return direct ? text::kStartedDirectOutcome : text::kStartedSystemdOutcome;
    case StartOutcome::kRestarted:
      return text::kRestartedOutcome;
    case StartOutcome::kAlreadyRunning:
      return text::kAlreadyRunningOutcome;
    case StartOutcome::kSetUpNotStarted:
      break;
  }
  return text::kSetUpNotStarted;
}

void start_standalone(const std::string& package, std::uint16_t port) {
  const bool direct = no_init_system();
  // A line break in a path would end its unit line and start another one.
  if (!direct) {
    if (auto bad = path_with_control_character({service_program(package), logs_dir()}))
      could_not_start("the path " + quoted_text(*bad) + std::string(text::kHoldsControlCharacter));
  }
  if (auto d = ensure_data_dir(); !d) could_not_start(d.error());
  if (auto l = ensure_data_subdir(logs_dir()); !l) could_not_start(l.error());
  auto token = load_or_create_admin_token();
  if (!token) could_not_start(token.error());
  bool first_run = token->second || !exists(set_up_marker_path());
  if (auto w = write_file_atomic(port_file_path(), std::to_string(port) + "\n", 0600); !w)
    could_not_start(w.error());
  const bool wsl = is_wsl();

  std::optional<std::string> linger_hint;
  const StartOutcome outcome = direct ? start_direct_mode(package, port)
                                      : start_systemd(package, port, first_run, linger_hint);

  std::string out;
  auto linger_lines = [&] {
    if (linger_hint) out += "\n" + std::string(text::kLingerStep) + "\n    " + *linger_hint + "\n";
  };
  if (first_run && outcome != StartOutcome::kSetUpNotStarted) {
    out += std::string(text::kWelcome) + "\n";
    if (direct) {
      out += std::string(text::kNoRestartDirect) + "\n";
      if (wsl) out += "\n" + std::string(text::kWslSystemd) + "\n";
    } else {
      linger_lines();
    }
  } else {
    out += std::string(outcome_line(outcome, direct)) + "\n";
    linger_lines();
  }
  cli_out(out);
  put_marker(set_up_marker_path());
}

void start_launchd(std::uint16_t port) {
  // Nothing reads a property list on Linux: without launchctl this copy
  // would say "installed" while no daemon runs.
  if (!launchctl_available()) exit_with_error(text::kNotThePackage);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) could_not_start(std::string(text::kOwnPathUnknown) + ec.message());
  if (auto d = ensure_data_dir(); !d) could_not_start(d.error());
  if (auto l = ensure_data_subdir(logs_dir()); !l) could_not_start(l.error());
  auto token = load_or_create_admin_token();
  if (!token) could_not_start(token.error());

  const std::string plist_path = launchd_plist_path();
  const std::string plist = render_plist(self.string(), port);
  auto existing = read_file(plist_path);
  const bool changed = !existing || !*existing || **existing != plist;
  if (changed) {
    if (auto made = make_dirs(parent_path(plist_path), 0755); !made) could_not_start(made.error());
    if (auto w = write_file_atomic(plist_path, plist, 0644); !w) could_not_start(w.error());
  }
  if (activation_allowed()) {
    bool running = false;
    if (changed) {
      auto printed = launchctl({"print", service_target()});
      running = printed && printed->find("state = running") != std::string::npos;
    }
    (void)launchctl({"bootout", domain() + "/" + std::string(kOldLaunchdLabel)});
    if (changed) (void)launchctl({"bootout", service_target()});
    (void)launchctl({"bootstrap", domain(), plist_path});
    if (running) (void)launchctl({"kickstart", service_target()});
  }
  cli_out(std::string(text::kInstalled) + plist_path + "\n" +
          std::string(token->second ? text::kMintedToken : text::kKeptToken) + "\n\n" +
          std::string(text::kPairWith) + "\n");
}

// The standalone package folder; stop and restart refuse without one.
std::string package_or_refuse() {
  if (is_managed_install()) exit_with_error(text::kAppRunsIt);
  auto package = headless_install_dir();
  if (!package) exit_with_error(text::kAppRunsIt);
  return *package;
}

// Reads one line from standard input, without buffering past it.
void ask_before_removing(bool forget_devices) {
  if (!::isatty(STDIN_FILENO)) exit_with_error(text::kNoQuestionWithoutTerminal);
  cli_err(std::string(text::kRemoveQuestion) +
          std::string(forget_devices ? text::kRemoveExplainedForget : text::kRemoveExplained) +
          "\n" + std::string(text::kRemoveItPrompt));
  std::string answer = read_input_line().value_or("");
  const std::string normal = ascii_lower(trim_space(answer));
  if (normal != "y" && normal != "yes") {
    cli_out(std::string(text::kNothingRemoved) + "\n");
    exit_now(kExitOk);
  }
}

void end_every_session() {
  EndAllReport report = end_all_sessions();
  if (report.left > 0)
    cli_err(std::to_string(report.left) + std::string(text::kSessionsLeft) + "\n");
}

// Removes a file or an empty-or-not folder; true when something was there.
bool remove_item(const std::string& path, bool whole_tree = false) {
  std::error_code ec;
  bool removed =
      whole_tree ? std::filesystem::remove_all(path, ec) > 0 : std::filesystem::remove(path, ec);
  if (ec) exit_with_error(std::string(text::kCouldNotRemove) + path + ": " + ec.message());
  return removed;
}

bool inside(const std::string& path, const std::string& folder) {
  auto p = canonical_path(path);
  auto f = canonical_path(folder);
  if (!p || !f) return false;
  auto rel = std::filesystem::path(*p).lexically_relative(*f);
  return !rel.empty() && *rel.begin() != "..";
}

void uninstall_launchd(const Command& command) {
  if (command.forget_devices) exit_with_error(text::kForgetOnlyStandalone);
  if (activation_allowed()) {
    (void)launchctl({"bootout", service_target()});
    (void)launchctl({"bootout", domain() + "/" + std::string(kOldLaunchdLabel)});
    end_every_session();
  }
  const std::string plist = launchd_plist_path();
  if (exists(plist) && remove_item(plist)) cli_out(std::string(text::kRemoved) + plist + "\n");
}

void uninstall_standalone(const Command& command, const std::string& package) {
  const bool installed_by_installer = inside(package, install_root());
  const bool systemd_mode = !no_init_system();
  const bool activate = activation_allowed();
  if (activate) {
    if (systemd_mode) (void)systemctl({"disable", "--now", std::string(kUnitName)});
    (void)stop_direct();
    end_every_session();
  }
  ::unlink(set_up_marker_path().c_str());
  ::unlink(port_file_path().c_str());

  std::vector<std::string> removed;
  {
    std::lock_guard lock(sessions_file_lock());
    if (remove_item(sessions_json_path())) removed.push_back(sessions_json_path());
  }
  if (exists(service_file_path()) && remove_item(service_file_path()))
    removed.push_back(service_file_path());
  if (activate && systemd_mode) (void)systemctl({"daemon-reload"});

  enum class Linger { kNothing, kOff, kHint } linger = Linger::kNothing;
  std::string hint;
  if (activate && exists(linger_marker_path())) {
    const std::string user = current_user();
    auto state = loginctl({"show-user", user, "--property=Linger", "--value"});
    if ((state && trim_space(*state) == "no") || loginctl({"disable-linger", user})) {
      ::unlink(linger_marker_path().c_str());
      linger = Linger::kOff;
    } else {
      hint = std::string(text::kDisableLinger) + shell_word(user);
      linger = Linger::kHint;
    }
  }

  struct stat st {};
  const std::string link = installed_link_path();
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && remove_item(link))
    removed.push_back(link);
  if (exists(install_root()) && remove_item(install_root(), true))
    removed.push_back(install_root());
  if (command.forget_devices && exists(data_dir()) && remove_item(data_dir(), true))
    removed.push_back(data_dir());

  std::string out;
  for (const auto& path : removed) out += std::string(text::kRemoved) + path + "\n";
  if (linger == Linger::kOff) out += std::string(text::kLingerOff) + "\n";
  if (linger == Linger::kHint)
    out += "\n" + std::string(text::kLingerOffStep) + "\n    " + hint + "\n";
  if (!installed_by_installer) out += std::string(text::kUnpackedFolder) + "\n";
  out += std::string(text::kRemovedFromComputer) + "\n";
  if (!command.forget_devices) out += std::string(text::kDevicesRemembered) + "\n";
  cli_out(out);
}

}  // namespace

int run_start_command(const Command& command) {
  if (is_managed_install()) exit_with_error(text::kAppRunsIt);
  const std::uint16_t port = service_port(command);
  if (auto package = headless_install_dir())
    start_standalone(*package, port);
  else
    start_launchd(port);
  return kExitOk;
}

int run_stop_command(const Command&) {
  package_or_refuse();
  if (!no_init_system() && exists(service_file_path())) {
    if (activation_allowed()) {
      (void)stop_direct();
      if (auto r = systemctl({"disable", "--now", std::string(kUnitName)}); !r)
        exit_with_error(r.error());
    }
    cli_out(std::string(text::kStoppedSystemd) + "\n");
    return kExitOk;
  }
  cli_out(stop_direct() + "\n");
  return kExitOk;
}

int run_restart_command(const Command& command) {
  const std::string package = package_or_refuse();
  auto r = restart_service(package, service_port(command));
  if (!r) exit_with_error(r.error());
  cli_out(*r + "\n");
  return kExitOk;
}

int run_uninstall_command(const Command& command) {
  if (is_managed_install()) exit_with_error(text::kAppRemovesIt);
  if (!command.yes) ask_before_removing(command.forget_devices);
  if (auto package = headless_install_dir())
    uninstall_standalone(command, *package);
  else
    uninstall_launchd(command);
  return kExitOk;
}

}  // namespace quarlo::cli
