// The native end of the page's commands: `dispatch_ipc_command` finds the
// command by its exact name and runs it.
//
// - "now" commands run one at a time, in call order, on one worker thread
//   of the bridge's own (never on the GTK main thread, where a command
//   that waits for `systemctl` or a daemon restart would freeze the
//   window); while one runs, the next waits.
// - tasks run on the desktop runtime's blocking pool, any number at once;
//   nothing cancels one, and their replies come in any order.
// Each call is answered exactly once, through `reply`, from the thread that
// ran it (the shell hands the reply on to its main thread). An unknown
// name is declined (false) without a reply; the shell then answers
// "Command {name} not found".
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/blocking_pool.h"
#include "quarlo-desktop/src/lib/ipc/command_table.h"

namespace quarlo::desktop {

using IpcReplier = std::function<void(const BridgeReply&)>;

class IpcBridge {
 public:
  // `tasks` outlives the bridge.
  IpcBridge(std::vector<IpcCommand> table, BlockingPool& tasks);
  // Waits for the "now" commands already handed over; tasks go on.
  ~IpcBridge();
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // True when the name is a command (it will be answered); any thread.
  bool dispatch(std::string_view name, IpcPayload payload, IpcReplier reply);

  // Replaces one command's work (tests); before the first dispatch. False
  // for an unknown name.
  bool replace_work(std::string_view name, CommandWork work);

 private:
  std::vector<IpcCommand> table_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
  BlockingPool& tasks_;
  BlockingPool now_;  // one thread: the "now" commands in order
};

// The program's bridge: the table over this process's context and status
// board, tasks on the desktop runtime. Made on first use; lives until the
// process ends.
IpcBridge& program_ipc_bridge();

bool dispatch_ipc_command(std::string_view name, IpcPayload payload, IpcReplier reply);

}  // namespace quarlo::desktop
