// The page's 55 named commands: each one's name, whether it runs now (one
// at a time, in call order) or as a task, and its work, which reads the
// command's arguments in table order (the first that fails is the reply and
// nothing else runs) and then does the command's work.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/ipc/ipc_args.h"
#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {

class StatusBoard;

enum class Runs { kNow, kTask };

// Reads the arguments and does the work; blocking, any thread.
using CommandWork = std::function<BridgeReply(const IpcPayload&)>;
// A task that runs on the runtime's event loop: starts the work without
// blocking and answers through the replier once, later.
using CommandStart = std::function<void(const IpcPayload&, std::function<void(const BridgeReply&)>)>;

struct IpcCommand {
  std::string name;
  Runs runs = Runs::kNow;
  CommandWork work;
  CommandStart start;  // set instead of `work` for the loop's tasks
};

// What the commands work with; `board` and `services` outlive every call.
struct IpcEnv {
  DesktopContext context;
  StatusBoard* board = nullptr;
  // None: the process-wide `desktop_services()` of the moment of each call.
  DesktopServices* services = nullptr;
};

std::vector<IpcCommand> ipc_command_table(const IpcEnv& env);

}  // namespace quarlo::desktop
