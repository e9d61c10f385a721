// Shared fixtures: temporary folders and homes, environment overrides, and
// running the real `quarlo` program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

// A fresh folder under /tmp (short, so socket paths fit), removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nothing) a variable in the environment overlay for the
// lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `fn` when the scope ends, however it ends, or earlier by `now()`.
// Declared after a std::jthread (joined when it goes), it frees what that
// thread waits for (a release file, a held hook) before the join, so an
// ASSERT that returns early fails the test rather than aborting or hanging it.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnExit() { now(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void now() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// A temporary HOME for the test.
class TempHome {
 public:
  TempHome();
  const std::string& path() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/.quarlo"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Fixture files: permission bits (a failure when the file cannot be
// examined), the whole text ("(missing)" when absent), and writing one with
// its folders.
mode_t file_mode(const std::string& path);
std::string file_text(const std::string& path);
// The text of the "<path>.damaged-<seconds>" copies beside a file, oldest name first.
std::vector<std::string> damaged_copies(const std::string& path);
void put_file(const std::string& path, std::string_view data, mode_t mode = 0600);
// Removes the file and puts an empty folder in its place: every later write
// of it by rename fails, while its folder stays writable.
void put_folder_in_place_of(const std::string& path);

// A Unix stream socket bound at `path` (not listening); a test failure when
// it cannot be made.
UniqueFd bind_unix_socket(const std::string& path);

// Runs a program with the overlay's environment plus `env` (a value of
// nothing removes the variable), feeding `input` on standard input.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::string& input = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The built `quarlo` program, and the checkout it was built from (for
// fixture files and the Python clients).
std::string quarlo_bin();
std::string source_dir();
// The `quarlo-fake-cloud` program (fake_cloud_main.cpp).
std::string fake_cloud_bin();
// The `quarlo-tui-probe` program (tui_probe_main.cpp).
std::string tui_probe_bin();
ProcessResult run_quarlo(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The built program placed at `folder`/quarlo (folders made; a hard link
// where the file system allows, else a copy), for tests of where a copy
// runs from. Returns its path.
std::string place_quarlo_copy(const std::string& folder);

// A helper server that announces itself with one line (a display number, a
// bus address) written to a descriptor it is told of: "{fd}" in a word of
// `argv` stands for that descriptor's number. Its pid (-1 when it did not
// start) and the line; `why` says what went wrong when no line came within
// 20 seconds. The caller ends it.
struct AnnouncedChild {
  pid_t pid = -1;
  std::string line;
  std::string why;
};
AnnouncedChild spawn_announcing(std::vector<std::string> argv);

// The first child of a process (as /proc lists them), or 0.
pid_t first_child(pid_t pid);
// A process's state letter from /proc ('Z' for a zombie), ' ' once it is
// gone.
char process_state(pid_t pid);

// Forks `n` children that wait at a common start line and then all run
// `body` at once, for races between real processes. Each child's result is
// the text `body` returns; a child that dies or exits abnormally gives
// nothing. Children end with _exit, so no test teardown runs twice.
std::vector<std::optional<std::string>> race_processes(int n,
                                                       const std::function<std::string()>& body);

// How long a test waits for what must happen: only a hang reaches it, even
// on a busy machine. A wait ends at the event, so passing tests pay nothing.
inline constexpr std::chrono::seconds kEventLimit{60};

// Polls `cond` every few milliseconds until it holds or the timeout passes.
template <class F>
bool wait_until(F cond, std::chrono::milliseconds timeout = kEventLimit);

bool wait_until_impl(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
template <class F>
bool wait_until(F cond, std::chrono::milliseconds timeout) {
  return wait_until_impl(std::function<bool()>(cond), timeout);
}

}  // namespace quarlo::test
