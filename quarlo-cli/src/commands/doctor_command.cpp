#include "commands/doctor_command.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "commands/commands.h"
#include "foundation/cloud_link.h"
#include "foundation/install_layout.h"
#include "foundation/run_dir.h"
#include "lib/fd.h"
#include "lib/utf8.h"
#include "lib/version.h"
#include "server/listen.h"
#include "service/service_control.h"
#include "service/service_texts.h"
#include "session_backend/native.h"

namespace quarlo::cli {
namespace {

constexpr std::size_t kLabelWidth = 20;
constexpr std::size_t kFixIndent = 30;
constexpr int kListenBacklog = 128;

constexpr std::string_view kMirroredAdvice =
    "On Windows 11 (22H2 or newer), add these two lines to the file .wslconfig in your Windows "
    "user folder:\n"
    "    [wsl2]\n"
    "    networkingMode=mirrored\n"
    "then run `wsl --shutdown` in Windows, reopen this terminal, and run `quarlo doctor` again.";

// Remote access is the way in on Windows 10, which has no mirrored mode.
constexpr std::string_view kRemoteAdviceLinked =
    "Use remote access instead: turn it on with `quarlo remote on`, then run `quarlo pair`.";
constexpr std::string_view kRemoteAdviceNotLinked =
    "Use remote access instead: sign in with `quarlo cloud login`, then run `quarlo pair`.";

DoctorCheck check(std::string label, std::string detail, std::uint8_t status,
                  std::optional<std::string> fix = std::nullopt) {
  return DoctorCheck{std::move(label), std::move(detail), std::move(fix), status};
}

std::string_view mark(std::uint8_t status) {
  switch (status) {
    case kCheckOk: return "ok  ";
    case kCheckNote: return "note";
    default: return "FAIL";
  }
}

DoctorCheck running_check(const DoctorFacts& f) {
  const std::string port = std::to_string(f.port);
  if (f.daemon_answering) return check("Running", "yes, on port " + port, kCheckOk);
  if (f.port_taken) {
    // The next port up, unless there is none.
    const unsigned other = f.port == 65535 ? 65534u : f.port + 1u;
    return check("Running", "no — another program is using port " + port, kCheckFail,
                 "Close that program, or use another port: `quarlo start --port " +
                     std::to_string(other) + "`.");
  }
  return check("Running", "no", kCheckFail,
               f.standalone ? "Run `quarlo start`." : "Open the quarlo app.");
}

DoctorCheck phone_check(const DoctorFacts& f) {
  const std::string label = "Phone can reach it";
  if (f.wsl == WslNetworking::kNat) {
    std::string fix(f.linked ? kRemoteAdviceLinked : kRemoteAdviceNotLinked);
    fix += "\nOr: ";
    fix += kMirroredAdvice;
    return check(label,
                 "no — Windows keeps this Linux on a private network that your phone can't see",
                 kCheckFail, fix);
  }
  if (!f.lan_address.empty() && f.lan_address != "127.0.0.1") {
    if (f.wsl == WslNetworking::kUnknown)
      return check(label,
                   "probably, at " + f.lan_address +
                       " — if your phone can't connect, Windows may be hiding this Linux",
                   kCheckNote, std::string(kMirroredAdvice));
    return check(label, "yes, on the same network, at " + f.lan_address, kCheckOk);
  }
  return check(label, "no — this computer isn't on a home or office network", kCheckFail,
               "Connect it to the same Wi-Fi or network as your phone.");
}

DoctorCheck sessions_check(const DoctorFacts& f) {
  // A third finding, "can't open sessions — this computer won't let them
  // keep running on their own" ("Log out and back in (or restart this
  // computer), then run `quarlo doctor` again."), has no condition of its
  // own on Linux: lingering is the "Before you log in" check.
  if (!f.session_host_available)
    return check("Sessions", "can't open sessions — part of the install is missing", kCheckFail,
                 f.standalone ? "Run the install command from the download page again."
                              : "Reinstall the quarlo app.");
  if (!f.run_dir_ready)
    return check("Sessions",
                 "can't open sessions — there's no private place on this computer to keep them",
                 kCheckFail,
                 "Restart this computer, then run `quarlo doctor` again. If it still fails, make "
                 "sure your home folder belongs to you.");
  return check("Sessions", "ready", kCheckOk);
}

bool printed_yes(const std::optional<std::string>& out, std::string_view want) {
  return out && trim_space(*out) == want;
}

}  // namespace

std::vector<DoctorCheck> build_doctor_checks(const DoctorFacts& f) {
  std::vector<DoctorCheck> checks;
  checks.push_back(check("Version", f.version, kCheckNote));
  checks.push_back(running_check(f));
  if (f.standalone) {
    if (f.direct_mode) {
      checks.push_back(check("Starts by itself", "no — this computer can't start it automatically",
                             kCheckNote,
                             f.wsl != WslNetworking::kNotWsl
                                 ? std::string(service_text::kWslSystemd)
                                 : std::string("After a restart, run `quarlo start` again.")));
    } else {
      checks.push_back(f.unit_enabled
                           ? check("Starts by itself", "yes, whenever this computer starts", kCheckOk)
                           : check("Starts by itself", "no — it stays off after a restart",
                                   kCheckFail, "Run `quarlo start`."));
      checks.push_back(f.lingering ? check("Before you log in", "yes", kCheckOk)
                                   : check("Before you log in",
                                           "no — it only starts once you log in", kCheckFail,
                                           "Run this once: sudo loginctl enable-linger $USER"));
    }
  }
  checks.push_back(phone_check(f));
  checks.push_back(sessions_check(f));
  checks.push_back(f.linked ? check("Cloud account", "linked", kCheckOk)
                            : check("Cloud account", "not linked — works on your own network",
                                    kCheckNote,
                                    "To reach it from anywhere, link it: `quarlo cloud login`."));
  return checks;
}

std::size_t count_failed_checks(const std::vector<DoctorCheck>& checks) {
  std::size_t n = 0;
  for (const auto& c : checks)
    if (c.status == kCheckFail) ++n;
  return n;
}

std::string render_doctor_report(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const auto& c : checks) {
    out += "  ";
    out += mark(c.status);
    out += "  ";
    out += c.label;
    if (c.label.size() < kLabelWidth) out.append(kLabelWidth - c.label.size(), ' ');
    out += ' ';
    out += c.detail;
    out += '\n';
    if (!c.fix) continue;
    std::string_view rest = *c.fix;
    bool first = true;
    for (;;) {
      const auto nl = rest.find('\n');
      out.append(kFixIndent, ' ');
      out += first ? "→ " : "  ";
      out += rest.substr(0, nl);
      out += '\n';
      first = false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out += '\n';
  const std::size_t failed = count_failed_checks(checks);
  if (failed == 0)
    out += "Everything looks good.\n";
  else if (failed == 1)
    out += "1 problem found — fix it and run `quarlo doctor` again.\n";
  else
    out += std::to_string(failed) + " problems found — fix them and run `quarlo doctor` again.\n";
  return out;
}

bool port_taken(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("0.0.0.0", service.c_str(), &hints, &found) != 0) return true;
  bool free = false;
  for (addrinfo* a = found; a && !free; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    free = ::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), kListenBacklog) == 0;
  }
  ::freeaddrinfo(found);
  return !free;
}

DoctorFacts gather_doctor_facts(std::optional<std::uint16_t> port_option) {
  DoctorFacts f;
  f.version = kVersion;
  f.port = resolve_port(port_option);
  f.standalone = headless_install_dir().has_value();
  if (f.standalone) {
    f.direct_mode = no_init_system();
    if (!f.direct_mode) {
      f.unit_enabled = printed_yes(systemctl_output({"is-enabled", std::string(kUnitName)}),
                                   "enabled");
      const std::string user = current_user();
      f.lingering = !user.empty() &&
                    printed_yes(loginctl({"show-user", user, "--property=Linger", "--value"}), "yes");
    }
  }
  f.daemon_answering = daemon_answers(f.port);
  if (!f.daemon_answering) f.port_taken = port_taken(f.port);
  f.lan_address = lan_address();
  f.wsl = wsl_networking_mode(f.lan_address);
  f.session_host_available = session_host_available();
  if (f.session_host_available) {
    auto env = run_dir_env();
    f.run_dir_ready = env && prepare_run_dir(*env, "doctor").ok();
  }
  f.linked = load_cloud_link().has_value();
  return f;
}

int run_doctor(std::optional<std::uint16_t> port_option) {
  const auto checks = build_doctor_checks(gather_doctor_facts(port_option));
  cli_out(render_doctor_report(checks));
  return count_failed_checks(checks) > 0 ? kExitFailure : kExitOk;
}

int run_doctor_command(const Command& command) { return run_doctor(command.port); }

}  // namespace quarlo::cli
