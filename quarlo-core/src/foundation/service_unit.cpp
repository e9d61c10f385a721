#include "foundation/service_unit.h"

#include <sys/stat.h>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/numbers.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::string_view kPortLine = "Environment=PORT=";
constexpr const char* kSystemdRunDir = "/run/systemd/system";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_text(const std::string& path) {
  auto r = read_file(path);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::uint16_t> port_text(std::string_view s) { return parse_unsigned<std::uint16_t>(trim_space(s)); }

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

std::string service_file_path() { return path_join(home_dir(), ".config/systemd/user/" + std::string(kUnitName)); }
std::string port_file_path() { return data_file("port"); }

std::optional<std::uint16_t> installed_port_from(const std::optional<std::string>& port_file,
                                                 const std::optional<std::string>& unit) {
  if (port_file) {
    if (auto p = port_text(*port_file)) return p;
  }
  if (!unit) return std::nullopt;
  std::string_view rest = *unit;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first such line decides, even when its value is no port.
    if (line.size() > 16 && line.starts_with(kPortLine)) return port_text(line.substr(kPortLine.size()));
  }
  return std::nullopt;
}

std::optional<std::uint16_t> installed_port() {
  return installed_port_from(read_text(port_file_path()), read_text(service_file_path()));
}

bool no_init_system_with(const std::optional<std::string>& quarlo_init, const std::string& systemd_dir,
                         const std::function<bool()>& user_manager_answers) {
  if (quarlo_init == "none") return true;
  if (quarlo_init == "systemd") return false;
  if (!exists(systemd_dir)) return true;
  return !user_manager_answers();
}

bool no_init_system() {
  return no_init_system_with(env_get("QUARLO_INIT"), kSystemdRunDir, [] {
    auto status = systemctl_status({"show-environment"});
    return status && *status == 0;
  });
}

std::string service_program_dir(const std::string& package) {
  std::string parent = parent_path(package);
  if (!parent.empty() && parent != package) {
    std::string current = path_join(parent, "current");
    auto a = canonical_path(current);
    auto b = canonical_path(package);
    if (a && b && *a == *b) return current;
  }
  return package;
}

std::string service_program(const std::string& package) { return path_join(service_program_dir(package), "quarlo"); }

std::string unit_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '%')
      out += "%%";
    else
      out.push_back(c);
  }
  return out;
}

std::string render_unit(const std::string& package, std::uint16_t port) {
  const std::string logs = unit_escape(logs_dir());
  std::string u;
  u += "[Unit]\n";
  u += "Description=quarlo (always on — `quarlo stop` turns it off)\n";
  u += "After=network.target\n";
  u += "StartLimitIntervalSec=300\n";
  u += "StartLimitBurst=5\n";
  u += "\n[Service]\n";
  u += "Type=simple\n";
  u += "ExecStart=\"" + unit_escape(service_program(package)) + "\" server\n";
  u += "WorkingDirectory=%h\n";
  u += "Environment=PORT=" + std::to_string(port) + "\n";
  u += "# Without these two a session assumes an ASCII terminal and mangles Unicode output.\n";
  u += "Environment=LANG=C.UTF-8\n";
  u += "Environment=LC_ALL=C.UTF-8\n";
  u += "StandardOutput=append:" + logs + "/server.log\n";
  u += "StandardError=append:" + logs + "/server.err.log\n";
  u += "# Always on: nobody is at the machine to start it again.\n";
  u += "Restart=on-failure\n";
  u += "RestartSec=5\n";
  u += "# Stop and restart signal the daemon only. A session host started without a scope of\n";
  u += "# its own lives in this unit's control group, and the default kill mode would end every\n";
  u += "# session on each restart, which `quarlo update` performs.\n";
  u += "KillMode=process\n";
  u += "\n[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

bool activation_allowed() { return env_get("QUARLO_NO_ACTIVATE") != "1"; }

Result<CaptureResult> systemctl_run(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  SpawnOptions opts;
  opts.argv = {"systemctl", "--user"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return run_capture_apart(std::move(opts), deadline);
}

Status systemctl(const std::vector<std::string>& args) {
  auto r = systemctl_run(args);
  if (!r) return fail(std::string(kCouldNotRunSystemctl) + r.error());
  const std::string what = "`systemctl --user " + joined(args) + "` failed: ";
  if (r->timed_out) return fail(what + std::string(kNoAnswer));
  if (r->exit_status != 0) return fail(what + std::string(trim_space(utf8_lossy(r->err))));
  return {};
}

std::optional<int> systemctl_status(const std::vector<std::string>& args) {
  auto r = systemctl_run(args);
  if (!r || r->timed_out) return std::nullopt;
  return r->exit_status;
}

std::optional<std::string> systemctl_output(const std::vector<std::string>& args) {
  auto r = systemctl_run(args);
  if (!r || r->timed_out || r->exit_status != 0) return std::nullopt;
  return r->out;
}

}  // namespace quarlo
