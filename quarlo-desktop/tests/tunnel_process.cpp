#include "tunnel_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/env.h"
#include "lib/spawn.h"

namespace quarlo::test {
namespace {

// The start's one byte, within a limit only a hang reaches.
bool read_ready_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

}  // namespace

std::string fake_cloudflared_bin() { return QUARLO_FAKE_CLOUDFLARED; }

TunnelProcess::TunnelProcess(Options options) {
  std::string program = fake_cloudflared_bin();
  if (options.name != "cloudflared") {
    // The same program under another name: a copy, since the name the
    // clean-up reads is the executable file's own.
    program = copies_.file(options.name);
    std::error_code ec;
    std::filesystem::copy_file(fake_cloudflared_bin(), program, ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy the stand-in: " << ec.message();
      return;
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all, ec);
  }
  auto input = make_pipe();
  auto ready = make_pipe();
  if (!input || !ready) {
    ADD_FAILURE() << "no pipes";
    return;
  }
  auto env = env_snapshot();
  if (options.uid) env["QUARLO_FAKE_TUNNEL_UID"] = std::to_string(*options.uid);
  SpawnOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), options.args.begin(), options.args.end());
  o.env = std::move(env);
  o.stdin_fd = input->read.get();
  o.stdout_fd = ready->write.get();
  auto pid = spawn_process(o);
  if (!pid) {
    ADD_FAILURE() << "cannot start the stand-in: " << pid.error();
    return;
  }
  pid_ = *pid;
  input_ = std::move(input->write);
  ready->write.reset();
  // Ready once it is whoever it was to become.
  EXPECT_TRUE(read_ready_byte(ready->read.get())) << "the stand-in did not start";
}

TunnelProcess::~TunnelProcess() {
  if (pid_ > 0) (void)finish();
}

int TunnelProcess::finish() {
  if (pid_ <= 0) return -1;
  const pid_t pid = std::exchange(pid_, -1);
  input_.reset();
  // It ends at once without its input; a hang is ended here.
  const bool ended = wait_until(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      std::chrono::seconds(30));
  if (!ended) {
    ADD_FAILURE() << "the stand-in " << pid << " did not end";
    ::kill(pid, SIGKILL);
  }
  return wait_exit_status(pid);
}

}  // namespace quarlo::test
