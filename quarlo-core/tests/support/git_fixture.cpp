#include "support/git_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "lib/encoding.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/spawn.h"

namespace quarlo::test {

GitEnv::GitEnv() : global_("GIT_CONFIG_GLOBAL", "/dev/null") {}

std::string git(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  EXPECT_EQ(r.status, 0) << "git " << args.front() << ": " << r.err;
  return r.out;
}

void git_init(const std::string& folder) {
  std::filesystem::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"config", "user.name", "Test"});
  git(folder, {"config", "user.email", "test@example.invalid"});
}

void git_commit_all(const std::string& folder, const std::string& message) {
  git(folder, {"add", "-A"});
  git(folder, {"commit", "-q", "--allow-empty", "-m", message});
}

GitRecorder::GitRecorder() {
  auto real = find_program("git", env_get("PATH").value_or(""));
  EXPECT_TRUE(real) << "git is not installed";
  real_ = real.value_or("/usr/bin/git");
  const std::string wrapper = dir_.file("git");
  std::filesystem::copy_file(source_dir() + "/quarlo-core/tests/support/git_wrapper.py",
                             wrapper);
  ::chmod(wrapper.c_str(), 0755);
  real_env_.emplace("GITWRAP_REAL", real_);
  log_.emplace("GITWRAP_LOG", dir_.file("calls.jsonl"));
  path_.emplace("PATH", dir_.path() + ":" + env_get("PATH").value_or("/usr/bin:/bin"));
}

std::vector<GitCall> GitRecorder::calls() const {
  std::vector<GitCall> out;
  std::ifstream f(dir_.file("calls.jsonl"));
  std::string line;
  while (std::getline(f, line)) {
    auto j = json::Json::parse(line);
    GitCall c;
    for (const auto& a : j["argv"]) {
      auto bytes = hex_decode(a.get<std::string>());
      c.argv.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
    }
    for (auto& [k, v] : j["env"].items())
      c.env[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    for (const auto& fd : j["fds"]) c.fds.push_back(fd.get<int>());
    c.blocked = j["SigBlk"].get<std::uint64_t>();
    c.ignored = j["SigIgn"].get<std::uint64_t>();
    // git runs itself for its local transports (receive-pack of a push):
    // those calls are git's, not the module's.
    if (c.argv.empty() || c.argv[0] != "-C") continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::vector<std::string>> GitRecorder::commands() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) out.emplace_back(c.argv.begin() + std::min<std::size_t>(2, c.argv.size()), c.argv.end());
  return out;
}

void GitRecorder::clear() const { std::ofstream(dir_.file("calls.jsonl"), std::ios::trunc); }

bool in_git_command_table(const std::vector<std::string>& argv) {
  if (argv.size() < 3 || argv[0] != "-C" || !argv[1].starts_with("/")) return false;
  const std::vector<std::string> a(argv.begin() + 2, argv.end());
  auto rel = [](const std::string& s) { return !s.empty() && !s.starts_with("/"); };
  auto abs = [](const std::string& s) { return s.starts_with("/"); };
  auto all_abs = [&](std::size_t from) {
    if (from >= a.size()) return false;
    for (std::size_t i = from; i < a.size(); ++i)
      if (!abs(a[i])) return false;
    return true;
  };
  using V = std::vector<std::string>;
  // The reads, with the switches that keep the repository's configuration
  // from running anything.
  if (a == V{"config", "-z", "--name-only", "--get-regexp", "^(filter|remote)\\."} ||
      a == V{"status", "--porcelain=v1", "--branch", "--ignore-submodules=dirty"} ||
      a == V{"status", "--porcelain=v1", "--ignore-submodules=dirty", "--", "."})
    return true;
  const V diff = {"diff", "--no-ext-diff", "--no-textconv"};
  if (a.size() > 3 && std::equal(diff.begin(), diff.end(), a.begin())) {
    const V rest(a.begin() + 3, a.end());
    if (rest.size() == 4 && rest[0] == "--ignore-submodules=dirty" && rest[1] == "HEAD" &&
        rest[2] == "--")
      return rel(rest[3]);
    if (rest.size() == 4 && rest[0] == "--no-index" && rest[1] == "--" && rest[2] == "/dev/null")
      return abs(rest[3]);
    return false;
  }
  // The changes, as git would run them for the person.
  if (a == V{"add", "-A", "--", "."} || a == V{"rev-parse", "--short", "HEAD"} || a == V{"push"})
    return true;
  if (a.size() == 3 && a[0] == "cat-file" && a[1] == "-e") return a[2].starts_with("HEAD:") && rel(a[2].substr(5));
  if (a.size() == 4 && a[0] == "checkout" && a[1] == "HEAD" && a[2] == "--") return rel(a[3]);
  if (a.size() == 5 && a[0] == "rm" && a[1] == "-f" && a[2] == "-q" && a[3] == "--") return rel(a[4]);
  if (a.size() == 3 && a[0] == "commit" && a[1] == "-m") return true;
  if (a.size() >= 3 && a[0] == "add" && a[1] == "--") return all_abs(2);
  if (a.size() >= 5 && a[0] == "commit" && a[1] == "-m" && a[3] == "--") return all_abs(4);
  return false;
}

}  // namespace quarlo::test
