#include "quarlo-desktop/src/lib/ipc/commands_login.h"

#include "quarlo-desktop/src/lib/login_item.h"

namespace quarlo::desktop {

BridgeReply launch_at_login_command(const DesktopContext& context) {
  if (!context.home) return reply_value(R"({"supported":false,"enabled":false})");
  const bool on = login_item_enabled(login_item_path(*context.home));
  return reply_value(std::string(R"({"supported":true,"enabled":)") + (on ? "true}" : "false}"));
}

BridgeReply set_launch_at_login_command(const DesktopContext& context, bool on) {
  if (!context.home) return reply_error(kNotAvailableHere);
  auto program = login_item_program();
  if (!program) return reply_error(program.error());
  if (auto done = write_login_item(login_item_path(*context.home), *program, on); !done)
    return reply_error(done.error());
  return reply_value("null");
}

}  // namespace quarlo::desktop
