// Real git repositories for tests, and a recording stand-in for `git`.
//
// Every test that runs git keeps HOME temporary and sets GIT_CONFIG_NOSYSTEM
// (GitEnv), and each repository sets its own user.name and user.email, so the
// machine's git configuration never changes a result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarlo::test {

class GitEnv {
 public:
  GitEnv();

 private:
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv global_;
};

// Runs git in `folder` and answers its standard output; a test failure when
// it does not exit 0.
std::string git(const std::string& folder, const std::vector<std::string>& args);
// `git init -b main` with a user of its own.
void git_init(const std::string& folder);
// Adds everything and commits.
void git_commit_all(const std::string& folder, const std::string& message);

// One call the stand-in saw.
struct GitCall {
  std::vector<std::string> argv;  // after the program name: -C, folder, ...
  std::map<std::string, std::optional<std::string>> env;
  std::vector<int> fds;       // open above 2 when it started
  std::uint64_t blocked = 0;  // signal masks it started with (bit n-1: signal n)
  std::uint64_t ignored = 0;
};

// Puts the stand-in first on PATH for its lifetime.
class GitRecorder {
 public:
  GitRecorder();
  // The calls made with "-C" (git's calls of itself left out).
  std::vector<GitCall> calls() const;
  // The calls' arguments after "-C <folder>".
  std::vector<std::vector<std::string>> commands() const;
  void clear() const;

 private:
  TempDir dir_;
  std::string real_;
  std::optional<ScopedEnv> path_, real_env_, log_;
};

// Whether the arguments (after the program name) are one of the command
// lines the git module may run: "-C", an absolute folder, then a row of its
// table.
bool in_git_command_table(const std::vector<std::string>& argv);

}  // namespace quarlo::test
