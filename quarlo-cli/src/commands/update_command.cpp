// `quarlo update [--check] [--ask]`: only from the standalone server package.
#include "commands/update_command.h"

#include <string>

#include "app/cli_output.h"
#include "cloud/update_check.h"
#include "cloud/update_key.h"
#include "commands/commands.h"
#include "foundation/install_layout.h"
#include "lib/files.h"
#include "lib/version.h"
#include "app/prompt.h"
#include "service/service_control.h"

namespace quarlo::cli {
namespace {

constexpr std::uint16_t kDefaultPort = 38787;

void line_out(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  cli_out(line);
}

void line_err(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  cli_err(line);
}

}  // namespace

void refresh_service_definition(const std::string& root, std::uint16_t port) {
  if (no_init_system()) return;
  const std::string unit_path = service_file_path();
  auto existing = read_file(unit_path);
  if (!existing || !*existing) return;
  const std::string unit = render_unit(path_join(root, "current"), port);
  if (**existing == unit) return;
  const std::string warning = "quarlo: could not refresh the service definition: ";
  if (auto w = write_file_atomic(unit_path, unit, 0644); !w) {
    line_err(warning + w.error());
    return;
  }
  if (!activation_allowed()) return;
  if (auto r = systemctl({"daemon-reload"}); !r) line_err(warning + r.error());
}

std::optional<bool> ask_yes_no_line(std::string_view question) {
  auto answer = yes_no_prompt(question, true);
  if (!answer) {
    if (answer.error() == PromptEnd::kFailed) return std::nullopt;
    return false;  // Esc is no
  }
  return *answer;
}

UpdateContext update_context(std::uint16_t port) {
  UpdateContext ctx;
  ctx.running_version = kVersion;
  ctx.base = update_base_url().url;
  ctx.trusted_key = kBuiltInUpdateKey;
  ctx.install_root = install_root();
  ctx.port = port;
  ctx.out = line_out;
  ctx.err = line_err;
  ctx.restart = [](const std::string& program_dir, std::uint16_t p) {
    return restart_service(program_dir, p);
  };
  ctx.daemon_exe = [] { return daemon_exe(); };
  const std::string root = ctx.install_root;
  ctx.refresh_service_definition = [root, port] { refresh_service_definition(root, port); };
  ctx.reset_failed = [] {
    if (activation_allowed() && !no_init_system())
      (void)systemctl({"reset-failed", std::string(kUnitName)});
  };
  ctx.ask_yes_no = ask_yes_no_line;
  return ctx;
}

int run_update_command(const Command& command) {
  if (!headless_install_dir()) exit_with_error("on this computer the quarlo app updates itself");
  const std::uint16_t port = installed_port().value_or(command.port.value_or(kDefaultPort));
  const UpdateMode mode =
      command.check ? UpdateMode::kCheck : (command.ask ? UpdateMode::kAsk : UpdateMode::kInstall);
  return run_update(mode, update_context(port));
}

}  // namespace quarlo::cli
