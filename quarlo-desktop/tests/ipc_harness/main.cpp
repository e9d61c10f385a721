// desktop_ipc_harness: the desktop's command bridge without a window. Each
// line of standard input is one call,
//   {"id":N,"cmd":name,"args":"<the payload's JSON text>"}
//   {"id":N,"cmd":name,"bytes":"<Base64>"}       (a bytes payload)
// (no `args`: {}), and each answer is one line on standard output, in the
// order the calls complete:
//   {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":...}
// An unknown name is answered "Command {name} not found", as the shell
// does. The same library as the program, with the program's own table:
// its folders come from HOME, its status board is never filled (no poller
// runs, no window is shown). It ends once input has ended and every call
// is answered.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/ipc/ipc_bridge.h"

namespace {

using namespace quarlo;
using namespace quarlo::desktop;

std::mutex g_mu;
std::condition_variable g_done;
std::size_t g_pending = 0;

void answer(const std::string& id_json, const BridgeReply& reply) {
  std::string line = "{\"id\":" + id_json + ",\"ok\":" + (reply.ok ? "true,\"value\":" : "false,\"error\":");
  line += reply.ok ? reply.value_json : reply.error_value_json();
  line += "}\n";
  std::lock_guard lock(g_mu);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  --g_pending;
  g_done.notify_all();
}

}  // namespace

int main() {
  env_init();
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = json::parse_strict(line);
    if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
      std::fprintf(stderr, "desktop_ipc_harness: not a call: %s\n", line.c_str());
      return 2;
    }
    const std::string id = json::dump(call->value("id", json::Json()));
    const std::string name = (*call)["cmd"].get<std::string>();
    IpcPayload payload = IpcPayload::from_json_text("{}");
    if (auto b = call->find("bytes"); b != call->end()) {
      if (!b->is_string() || !base64_decode(b->get<std::string>())) {
        std::fprintf(stderr, "desktop_ipc_harness: bytes are not Base64: %s\n", line.c_str());
        return 2;
      }
      payload = IpcPayload::raw_bytes();
    } else if (auto a = call->find("args"); a != call->end()) {
      payload = IpcPayload::from_json_text(a->is_string() ? a->get<std::string>() : json::dump(*a));
    }
    {
      std::lock_guard lock(g_mu);
      ++g_pending;
    }
    if (!dispatch_ipc_command(name, std::move(payload), [id](const BridgeReply& r) { answer(id, r); }))
      answer(id, reply_error("Command " + name + " not found"));
  }
  std::unique_lock lock(g_mu);
  g_done.wait(lock, [] { return g_pending == 0; });
  return 0;
}
