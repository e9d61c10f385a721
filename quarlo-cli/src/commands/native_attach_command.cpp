// `quarlo native-attach <id>` and `quarlo native-attach-guard`: hidden
// words that terminal scripts and the daemon's output hub run; the work is
// in native_attach. They read their own few arguments: any word that is not
// one of their options is the session id, also one that begins with "-".
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/cli_output.h"
#include "commands/commands.h"
#include "attach/native_attach.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kAttachUsage =
    "Usage: quarlo native-attach [--socket <SOCKET>] [--embedded] [--] <ID>\n";
constexpr std::string_view kGuardUsage = "Usage: quarlo native-attach-guard\n";

int usage_failure(std::string_view message, std::string_view usage) {
  cli_err("error: " + std::string(message) + "\n\n" + std::string(usage));
  return kExitUsage;
}

}  // namespace

int run_native_attach_command(const std::vector<std::string>& args) {
  std::optional<std::string> id;
  std::optional<std::string> socket;
  bool embedded = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done) {
      if (a == "--") {
        options_done = true;
        continue;
      }
      if (a == "-h" || a == "--help") {
        cli_out("Internal: open a session in this terminal through the attach client\n\n" +
                std::string(kAttachUsage) +
                "\n  --socket <SOCKET>  The host socket to use instead of looking it up (tests)"
                "\n  --embedded         The daemon's own attach for a phone viewer\n");
        return kExitOk;
      }
      if (a == "--embedded") {
        embedded = true;
        continue;
      }
      if (a == "--socket") {
        if (i + 1 == args.size()) return usage_failure("--socket needs a path", kAttachUsage);
        socket = args[++i];
        continue;
      }
      if (a.starts_with("--socket=")) {
        socket = a.substr(9);
        continue;
      }
    }
    if (id) return usage_failure("unexpected argument '" + a + "'", kAttachUsage);
    id = a;
  }
  if (!id) return usage_failure("the session id is required", kAttachUsage);
  int status = native_attach(*id, socket, embedded);
  // The standard-input thread may still be blocked in a read: end here,
  // without running destructors under it.
  exit_now(status);
}

int run_native_attach_guard_command(const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (args.front() == "-h" || args.front() == "--help") {
      cli_out(
          "Internal helper of `native-attach`: restores the terminal if the client is "
          "killed\n\n" +
          std::string(kGuardUsage));
      return kExitOk;
    }
    return usage_failure("unexpected argument '" + args.front() + "'", kGuardUsage);
  }
  return run_attach_guard();
}

}  // namespace quarlo::cli
