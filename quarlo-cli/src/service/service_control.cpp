#include "service/service_control.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "app/cli_text.h"
#include "foundation/data_folder.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "service/service_texts.h"

namespace quarlo::cli {
namespace {

namespace text = service_text;

constexpr const char* kServiceLocale = "C.UTF-8";

// A signed 32-bit decimal with an optional sign, nothing else.
std::optional<std::int32_t> parse_pid_text(std::string_view s) {
  s = trim_space(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string path_env() { return env_get("PATH").value_or("/usr/bin:/bin"); }

Result<CaptureResult> run_manager(const std::string& program,
                                  const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return run_capture_apart(std::move(opts), kServiceManagerDeadline);
}

// A zombie has ended already; only its parent's wait is missing.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || !*stat) return true;
  auto close = (*stat)->rfind(')');
  return close == std::string::npos || close + 2 >= (*stat)->size() || (**stat)[close + 2] != 'Z';
}

}  // namespace

std::string launchd_plist_path() {
  return path_join(home_dir(), "Library/LaunchAgents/" + std::string(kLaunchdLabel) + ".plist");
}
std::string pid_file_path() { return data_file("server.pid"); }
std::string set_up_marker_path() { return data_file("set-up"); }
std::string linger_marker_path() { return data_file("linger-enabled-by-install"); }
std::string install_root() { return path_join(home_dir(), ".local/share/quarlo"); }
std::string installed_link_path() { return path_join(home_dir(), ".local/bin/quarlo"); }

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string render_plist(const std::string& program, std::uint16_t port) {
  const std::string home = xml_escape(home_dir());
  const std::string logs = logs_dir();
  auto key = [](std::string_view k) { return "    <key>" + std::string(k) + "</key>\n"; };
  auto string = [](std::string_view indent, std::string_view v) {
    return std::string(indent) + "<string>" + std::string(v) + "</string>\n";
  };
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n<dict>\n";
  p += key("Label") + string("    ", kLaunchdLabel);
  p += key("ProgramArguments") + "    <array>\n";
  p += string("        ", xml_escape(program)) + string("        ", "server");
  p += "    </array>\n";
  p += key("WorkingDirectory") + string("    ", home);
  p += key("EnvironmentVariables") + "    <dict>\n";
  p += "        <key>PATH</key>\n" +
       string("        ", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + home + "/.local/bin");
  p += "        <key>HOME</key>\n" + string("        ", home);
  p += "        <key>PORT</key>\n" + string("        ", std::to_string(port));
  p += "        <!-- Without these a session assumes an ASCII terminal and mangles box-drawing\n"
       "             characters; nothing else sets them under launchd. -->\n";
  p += "        <key>LANG</key>\n" + string("        ", "en_US.UTF-8");
  p += "        <key>LC_ALL</key>\n" + string("        ", "en_US.UTF-8");
  p += "    </dict>\n";
  p += "    <!-- Stopping or booting out the job signals the daemon only, never its process\n"
       "         group: session hosts, and so every session, outlive a restart or an update.\n"
       "         Ending sessions is left to uninstall. -->\n";
  p += key("AbandonProcessGroup") + "    <true/>\n";
  p += "    <!-- No RunAtLoad and no KeepAlive: the desktop application owns the lifecycle (it\n"
       "         kickstarts the job when it starts and boots it out when it quits), so the job\n"
       "         must neither start at login nor restart itself. -->\n";
  p += key("StandardOutPath") + string("    ", xml_escape(logs + "/server.log"));
  p += key("StandardErrorPath") + string("    ", xml_escape(logs + "/server.err.log"));
  p += "</dict>\n</plist>\n";
  return p;
}

std::optional<std::string> path_with_control_character(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto cps = utf8_code_points(utf8_lossy(path));
    for (char32_t c : cps.value_or(std::u32string{}))
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return path;
  }
  return std::nullopt;
}

bool cmdline_is_daemon(const std::optional<std::string>& cmdline) {
  if (!cmdline) return true;
  bool names_quarlo = false;
  bool serves = false;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view arg = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    names_quarlo = names_quarlo || arg.find("quarlo") != std::string_view::npos;
    serves = serves || arg == "server";
  }
  return names_quarlo && serves;
}

std::optional<pid_t> running_daemon_pid() {
  auto text = read_file(pid_file_path());
  if (!text || !*text) return std::nullopt;
  auto pid = parse_pid_text(**text);
  if (!pid || *pid < 2 || !alive(*pid)) return std::nullopt;
  auto cmdline = read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  // Gone between the two looks: not running.
  if (cmdline && !*cmdline) return std::nullopt;
  std::optional<std::string> args;
  if (cmdline) args = **cmdline;
  if (!cmdline_is_daemon(args)) return std::nullopt;
  return *pid;
}

std::optional<std::string> daemon_exe() {
  std::optional<pid_t> pid;
  if (no_init_system()) {
    pid = running_daemon_pid();
  } else {
    if (auto out = systemctl_output({"show", "-p", "MainPID", "--value", std::string(kUnitName)})) {
      auto main_pid = parse_pid_text(*out);
      if (main_pid && *main_pid > 0) pid = *main_pid;
    }
  }
  if (!pid) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

bool runs_this_program(const std::string& package) {
  auto exe = daemon_exe();
  if (!exe) return true;
  auto ours = canonical_path(path_join(service_program_dir(package), "quarlo"));
  if (!ours) return true;
  return std::filesystem::path(*exe) == std::filesystem::path(*ours);
}

Result<std::string> start_direct(const std::string& package, std::uint16_t port) {
  if (running_daemon_pid()) return std::string(text::kAlreadyRunningDirect);
  const std::string logs = logs_dir();
  if (auto made = ensure_data_subdir(logs); !made) return fail(made.error());
  auto open_log = [&](const char* name) -> Result<UniqueFd> {
    std::string path = path_join(logs, name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(path + ": " + errno_text(errno));
    return fd;
  };
  auto out = open_log("server.log");
  if (!out) return fail(out.error());
  auto err = open_log("server.err.log");
  if (!err) return fail(err.error());

  SpawnOptions opts;
  opts.argv = {service_program(package), "server"};
  auto vars = env_snapshot();
  vars["PORT"] = std::to_string(port);
  vars["LANG"] = kServiceLocale;
  vars["LC_ALL"] = kServiceLocale;
  opts.env = std::move(vars);
  opts.cwd = home_dir();
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = out->get();
  opts.stderr_fd = err->get();
  // Out of the terminal's session: closing the terminal must not end it.
  opts.new_session = true;
  auto pid = spawn_process(opts);
  if (!pid) return fail(std::string(text::kCouldNotStart) + pid.error());

  if (auto w = write_file_atomic(pid_file_path(), std::to_string(*pid), 0600); !w)
    return fail(w.error());
  std::this_thread::sleep_for(kStartGrace);
  int status = 0;
  pid_t r = ::waitpid(*pid, &status, WNOHANG);
  if (r == *pid) {
    ::unlink(pid_file_path().c_str());
    return fail(std::string(text::kStoppedRightAway));
  }
  return std::string(text::kStartedDirect);
}

std::string stop_direct() {
  auto pid = running_daemon_pid();
  if (!pid) {
    ::unlink(pid_file_path().c_str());
    return std::string(text::kNotRunning);
  }
  // The daemon alone: its session hosts must live on.
  ::kill(*pid, SIGTERM);
  for (int i = 0; i < kStopPolls; ++i) {
    int status = 0;
    ::waitpid(*pid, &status, WNOHANG);
    if (!alive(*pid)) break;
    std::this_thread::sleep_for(kStopPollInterval);
  }
  if (alive(*pid)) ::kill(*pid, SIGKILL);
  ::unlink(pid_file_path().c_str());
  return std::string(text::kStoppedDirect);
}

std::optional<std::string> loginctl(const std::vector<std::string>& args) {
  auto r = run_manager("loginctl", args);
  if (!r || r->timed_out || r->exit_status != 0) return std::nullopt;
  return r->out;
}

bool launchctl_available() { return find_program("launchctl", path_env()).has_value(); }

std::optional<std::string> launchctl(const std::vector<std::string>& args) {
  auto r = run_manager("launchctl", args);
  if (!r || r->timed_out) return std::nullopt;
  return r->out;
}

std::string current_user() {
  if (auto user = env_get_nonempty("USER")) return *user;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_name;
  return {};
}

std::string user_id_text() { return std::to_string(::getuid()); }

std::string shell_word(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    plain = plain && ok;
  }
  return plain ? std::string(s) : shell_single_quote(s);
}

Result<std::string> restart_service(const std::string& package, std::uint16_t port) {
  if (no_init_system()) {
    (void)stop_direct();
    return start_direct(package, port);
  }
  struct stat st {};
  if (::lstat(service_file_path().c_str(), &st) != 0) return fail(std::string(text::kNotSetUp));
  if (auto r = systemctl({"restart", std::string(kUnitName)}); !r) return fail(r.error());
  return std::string(text::kRestarted);
}

}  // namespace quarlo::cli
