#include "support/update_file_server.h"

#include <signal.h>

#include "lib/lines.h"
#include "lib/numbers.h"
#include "lib/spawn.h"

namespace quarlo::test {

UpdateFileServer::UpdateFileServer() {
  SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", source_dir() + "/quarlo-core/tests/clients/update_file_server.py",
               dir_.path()};
  opts.stdin_fd = kDevNull;
  auto pid = spawn_process(opts);
  if (!pid) return;
  pid_ = *pid;
  std::string text;
  if (!wait_until(
          [&] {
            text = file_text(dir_.file("port"));
            return text != "(missing)";
          },
          std::chrono::seconds(30)))
    return;
  port_ = parse_unsigned<std::uint16_t>(text).value_or(0);
}

UpdateFileServer::~UpdateFileServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    (void)wait_exit_status(pid_);
  }
}

std::string UpdateFileServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void UpdateFileServer::put(const std::string& name, const std::string& bytes) const {
  put_file(dir_.file("files/" + name), bytes, 0644);
}

std::vector<std::string> UpdateFileServer::requests() const {
  std::string text = file_text(dir_.file("requests"));
  if (text == "(missing)") return {};
  return collect_lines(text);
}

}  // namespace quarlo::test
