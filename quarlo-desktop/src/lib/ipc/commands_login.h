// The page's two login-item commands: its state ({"supported","enabled"})
// and switching it on or off. Both read the home folder of the
// application handle; without one the login item is not supported.
#pragma once

#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

BridgeReply launch_at_login_command(const DesktopContext& context);
BridgeReply set_launch_at_login_command(const DesktopContext& context, bool on);

}  // namespace quarlo::desktop
