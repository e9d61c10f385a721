// A test's own stand-in tunnel process (fake_cloudflared/main.cpp): started
// with the arguments given, under the name `cloudflared` or any other, as
// this user or another. The object owns it: its end closes the process's
// input and reaps it (SIGKILL when it does not end), so a failing test
// leaves nothing running.
//
//   test::TunnelProcess tunnel({.args = {"tunnel", "--url", "http://localhost:38787"}});
//   ... run the clean-up ...
//   EXPECT_EQ(tunnel.finish(), test::TunnelProcess::kStopped);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/fd.h"
#include "support/test_support.h"

namespace quarlo::test {

class TunnelProcess {
 public:
  struct Options {
    // The name the program runs under; `cloudflared` by default. Another
    // name runs a copy of the same program.
    std::string name = "cloudflared";
    std::vector<std::string> args;  // after the program
    std::optional<uid_t> uid;       // another user (the test must be root)
  };
  // How `finish` says it ended: it ran until its input closed, or SIGTERM
  // stopped it.
  static constexpr int kRanOn = 0;
  static constexpr int kStopped = 128 + 15;

  explicit TunnelProcess(Options options);
  ~TunnelProcess();
  TunnelProcess(const TunnelProcess&) = delete;
  TunnelProcess& operator=(const TunnelProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Closes its input and waits for its end: its exit status, or 128 + the
  // signal that ended it.
  int finish();

 private:
  TempDir copies_;
  pid_t pid_ = -1;
  UniqueFd input_;
};

// The built stand-in.
std::string fake_cloudflared_bin();

}  // namespace quarlo::test
