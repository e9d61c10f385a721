// Stand-ins for the service managers the command line runs: `systemctl`,
// `loginctl` and `launchctl` as small shell scripts in a folder of their
// own, to be put first on PATH. Each call appends its arguments (joined by
// blanks) as one line to a log, and answers from a per-test table: exit
// status, standard output and standard error for exact argument lists, exit
// status 0 and no output for anything else. The scripts name every tool
// they use by its full path, so PATH can hold their folder alone and no test
// reaches the real service manager.
//
//   test::FakeServiceManager fake;
//   fake.answer("systemctl", "--user is-active --quiet quarlo.service", 3);
//   auto r = test::run_process({copy, "start"}, {{"PATH", fake.path()}});
//   EXPECT_EQ(fake.calls("systemctl"), (std::vector<std::string>{...}));
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarlo::test {

class FakeServiceManager {
 public:
  FakeServiceManager();

  // The folder of the scripts, which is also the whole PATH to give: the
  // real programs in /usr/bin must stay out of reach.
  const std::string& bin() const { return bin_; }
  const std::string& path() const { return bin_; }

  // Replaces the answer to exactly these arguments.
  void answer(const std::string& program, const std::string& args, int status,
              const std::string& out = "", const std::string& err = "");
  // Each call's arguments, oldest first.
  std::vector<std::string> calls(const std::string& program) const;
  void clear_calls();
  // Takes a program off PATH altogether.
  void remove(const std::string& program);

 private:
  TempDir dir_;
  std::string bin_;
  int answers_ = 0;
};

}  // namespace quarlo::test
