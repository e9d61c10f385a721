// `status`, `token`, `rotate-token` and `notice`: what is installed on this
// computer and where its files are, read from the files themselves. Only
// `status` touches the network: the daemon's /health on 127.0.0.1, and the
// update server for the standalone package.
#include <chrono>
#include <mutex>
#include <string>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "cloud/update_check.h"
#include "app/command_tree_texts.h"
#include "commands/commands.h"
#include "attention/push_tokens.h"
#include "foundation/cloud_link.h"
#include "foundation/host.h"
#include "foundation/install_layout.h"
#include "foundation/token.h"
#include "lib/version.h"
#include "service/service_control.h"
#include "session_backend/native.h"
#include "commands/status_commands.h"

namespace quarlo::cli {
namespace {

// One update check, no retry: `status` must not hang on a slow server.
constexpr std::chrono::seconds kStatusUpdateCheckLimit{10};

std::string update_line() {
  const std::string running = kVersion;
  const CheckResult result =
      fetch_manifest(update_base_url().url, update_http_client(running), running,
                     update_check_day_path(), kStatusUpdateCheckLimit);
  switch (result.kind) {
    case CheckResult::Kind::kUpToDate:
      return status_line("update", "up to date");
    case CheckResult::Kind::kAvailable:
      return status_line("update",
                         result.manifest.version + " available — run `quarlo update`");
    case CheckResult::Kind::kFailed:
      break;
  }
  return status_line("update", "could not check (" + result.reason + ")");
}

std::string sessions_value() {
  if (!session_host_available()) return "not available — run `quarlo doctor`";
  return std::to_string(list_native_sessions_or_empty().size());
}

std::size_t registered_push_tokens() {
  std::lock_guard lock(push_tokens_lock());
  return load_push_tokens().size();
}

}  // namespace

std::string status_line(std::string_view label, std::string_view value) {
  std::string line = pad_right(label, kStatusLabelWidth);
  line += value;
  line += '\n';
  return line;
}

int run_status_command(const Command& command) {
  const std::uint16_t port = resolve_port(command.port);
  const auto link = load_cloud_link();
  const bool linked = link.has_value();
  std::string out = "quarlo " + std::string(kVersion) + "\n";
  out += status_line("host", host_label() + " (" + host_id() + ")");
  out += status_line("unit", service_file_path());
  out += status_line("token", admin_token_path());
  out += status_line("sessions", sessions_value());
  out += status_line("push", std::string(linked ? "via cloud relay" : "unavailable (not linked)") +
                                 " (" + std::to_string(registered_push_tokens()) +
                                 " device(s) registered)");
  out += linked ? status_line("cloud", "linked to " + link->url)
                : status_line("cloud", "not linked (everything self-hosted still works)");
  out += daemon_line(port, daemon_answers(port));
  cli_out(out);
  if (headless_install_dir()) cli_out(update_line());
  return kExitOk;
}

std::string daemon_line(std::uint16_t port, bool answers) {
  return status_line("daemon", std::string(answers ? "running on :" : "NOT running on :") +
                                   std::to_string(port));
}

int run_token_command(const Command&) {
  cli_out(admin_token() + "\n");
  return kExitOk;
}

int run_rotate_token_command(const Command&) {
  auto token = rotate_admin_token();
  if (!token) exit_with_error("could not rotate: " + token.error());
  cli_out(*token + "\n");
  cli_err("every existing session is now invalid; re-pair your devices\n");
  return kExitOk;
}

int run_notice_command(const Command&) {
  cli_out(std::string(tree_text::kLegalNotice) + "\n");
  return kExitOk;
}

}  // namespace quarlo::cli
