#include "support/ws_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include "lib/spawn.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

// How long the client follows the socket at most: longer than any test.
constexpr int kFollowSeconds = 240;

std::vector<std::string> record_lines(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = file_text(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

WsWatch::WsWatch(std::uint16_t port, const std::string& device_id, std::uint8_t seed,
                 std::string record)
    : record_(std::move(record)) {
  SpawnOptions opts;
  opts.argv = {"/usr/bin/python3",
               source_dir() + "/tests/e2e/ws_client.py",
               "watch",
               "--port",
               std::to_string(port),
               "--device",
               device_id,
               "--seed",
               std::to_string(seed),
               "--signal",
               record_,
               "--pause",
               std::to_string(kFollowSeconds)};
  opts.stdin_fd = kDevNull;
  opts.stdout_fd = kDevNull;
  auto pid = spawn_process(opts);
  if (!pid) return;
  pid_ = *pid;
  ok_ = wait_until(
      [&] {
        auto all = record_lines(record_);
        return !all.empty() && all.front() == "authenticated";
      },
      std::chrono::seconds(20));
}

WsWatch::~WsWatch() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::vector<std::string> WsWatch::lines() const {
  auto all = record_lines(record_);
  if (!all.empty() && all.front() == "authenticated") all.erase(all.begin());
  return all;
}

bool WsWatch::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        for (const auto& l : lines())
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

}  // namespace quarlo::test
