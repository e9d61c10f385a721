#include "quarlo-desktop/src/lib/ipc/ipc_bridge.h"

#include <exception>
#include <string>
#include <system_error>

#include "lib/log.h"
#include "quarlo-desktop/src/lib/admin_types.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "quarlo-desktop/src/lib/setup.h"
#include "quarlo-desktop/src/lib/status_poller.h"

namespace quarlo::desktop {
namespace {

BlockingPool::Options serial() {
  BlockingPool::Options o;
  o.min_threads = 1;
  o.max_threads = 1;
  return o;
}

// Runs the work; a command that throws still gets its one reply.
void run(const std::string& name, const CommandWork& work, const IpcPayload& payload, const IpcReplier& reply) {
  BridgeReply answer;
  try {
    answer = work(payload);
  } catch (...) {
    log_err("desktop command " + name + " failed");
    report_escaped_exception();
    answer = reply_error(kAdminInternalMessage);
  }
  reply(answer);
}

}  // namespace

IpcBridge::IpcBridge(std::vector<IpcCommand> table, BlockingPool& tasks)
    : table_(std::move(table)), tasks_(tasks), now_(serial()) {
  for (std::size_t i = 0; i < table_.size(); ++i) by_name_.emplace(table_[i].name, i);
}

IpcBridge::~IpcBridge() = default;

bool IpcBridge::dispatch(std::string_view name, IpcPayload payload, IpcReplier reply) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  const IpcCommand& command = table_[it->second];
  if (command.start) {
    try {
      command.start(payload, reply);
    } catch (const std::exception& e) {
      log_err("desktop command " + command.name + " could not start: " + e.what());
      reply(reply_error(kAdminInternalMessage));
    }
    return true;
  }
  // The job owns its copy of the call: a task may outlive the bridge.
  auto job = [name = command.name, work = command.work, payload = std::move(payload), reply] {
    run(name, work, payload, reply);
  };
  try {
    (command.runs == Runs::kNow ? now_ : tasks_).submit(std::move(job));
  } catch (const std::system_error& e) {
    log_err("desktop command " + command.name + " could not start: " + e.what());
    reply(reply_error(kAdminInternalMessage));
  }
  return true;
}

bool IpcBridge::replace_work(std::string_view name, CommandWork work) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  table_[it->second].work = std::move(work);
  table_[it->second].start = nullptr;
  return true;
}

IpcBridge& program_ipc_bridge() {
  // Never destroyed: its worker and the runtime's tasks run until the
  // process ends.
  static IpcBridge* bridge = [] {
    IpcEnv env;
    env.context = desktop_context();
    env.board = &status_board();
    return new IpcBridge(ipc_command_table(env), desktop_runtime().blocking());
  }();
  return *bridge;
}

bool dispatch_ipc_command(std::string_view name, IpcPayload payload, IpcReplier reply) {
  return program_ipc_bridge().dispatch(name, std::move(payload), std::move(reply));
}

}  // namespace quarlo::desktop
