#include "desktop_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "support/daemon_process.h"

namespace quarlo::test {
namespace {

// Records its arguments, one line each, in a file of its own per run
// (written aside and renamed, so a reader never sees half of it).
constexpr const char* kOpenerStub = R"SH(#!/bin/sh
dir="${QUARLO_TEST_OPENER_LOG:?}"
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/.run-$$"
mv "$dir/.run-$$" "$dir/run-$$"
exit 0
)SH";

std::optional<int> number_after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(text.c_str() + at + label.size());
}

// Exit status once the child has ended, else nothing.
std::optional<int> reap_now(pid_t pid) {
  int raw = 0;
  pid_t r = ::waitpid(pid, &raw, WNOHANG);
  if (r != pid) return std::nullopt;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::string desktop_bin() { return QUARLO_DESKTOP_BIN; }

DesktopDesk::DesktopDesk() : port_(free_loopback_port()) {
  put_file(stubs_.file("xdg-open"), kOpenerStub, 0755);
}

std::map<std::string, std::string> DesktopDesk::environment() const {
  auto env = env_snapshot();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "GTK_USE_PORTAL"})
    env.erase(name);
  env["DISPLAY"] = x_.display();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
  env["GDK_BACKEND"] = "x11";
  env["HOME"] = home_.path();
  env["PATH"] = stubs_.path() + ":" + env_get("PATH").value_or("/usr/bin:/bin");
  env["QUARLO_FORBID_REAL_HOME"] = "1";
  env["PORT"] = std::to_string(port_);
  env["QUARLO_BIND_HOST"] = "127.0.0.1";
  env["QUARLO_TEST_OPENER_LOG"] = opened_.path();
  // No accessibility bus: nothing the bus would start for it outlives the test.
  env["NO_AT_BRIDGE"] = "1";
  // WebKit's sandbox cannot start as root; a test run as root turns it off
  // for its own launches only.
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  return env;
}

std::vector<std::vector<std::string>> DesktopDesk::opened() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(opened_.path())) {
    if (entry.path().filename().string().rfind("run-", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    out.push_back(std::move(args));
  }
  return out;
}

bool DesktopDesk::wait_opened(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return opened().size() >= n; }, timeout);
}

ProcessResult DesktopDesk::run_x(const std::vector<std::string>& argv) const {
  auto r = run_process(argv, {{"DISPLAY", x_.display()}});
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r;
}

std::optional<WindowInfo> DesktopDesk::window_named(const std::string& name) const {
  auto r = run_process({"xwininfo", "-name", name}, {{"DISPLAY", x_.display()}});
  if (r.status != 0) return std::nullopt;
  WindowInfo w;
  auto id = r.out.find("Window id: ");
  if (id != std::string::npos) w.id = r.out.substr(id + 11, r.out.find(' ', id + 11) - id - 11);
  w.x = number_after(r.out, "Absolute upper-left X:").value_or(-1);
  w.y = number_after(r.out, "Absolute upper-left Y:").value_or(-1);
  w.width = number_after(r.out, "Width:").value_or(0);
  w.height = number_after(r.out, "Height:").value_or(0);
  w.viewable = r.out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

DesktopProcess::DesktopProcess(DesktopDesk& desk, DesktopOptions options) : desk_(desk) {
  result_path_ = scratch_.file("result.json");
  err_path_ = scratch_.file("stderr.txt");
  auto env = desk.environment();
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  if (options.script) {
    env["QUARLO_TEST_DESKTOP_SCRIPT"] = *options.script;
    env["QUARLO_TEST_DESKTOP_RESULT"] = result_path_;
  }
  for (const auto& [name, value] : options.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  UniqueFd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions o;
  if (options.close_stdin)
    o.argv = {"/bin/sh", "-c", "exec \"$0\" 0<&-", desktop_bin()};
  else
    o.argv = {desktop_bin()};
  o.env = env;
  o.stdin_fd = kDevNull;
  o.stdout_fd = kDevNull;
  o.stderr_fd = err.get();
  o.new_process_group = true;
  auto pid = spawn_process(o);
  EXPECT_TRUE(pid) << (pid ? "" : pid.error());
  if (pid) pid_ = group_ = *pid;
}

DesktopProcess::~DesktopProcess() {
  if (pid_ > 0) (void)terminate(std::chrono::seconds(20));
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ > 0) wait_until([&] { return ended(); }, timeout);
  return status_;
}

bool DesktopProcess::ended() {
  if (pid_ > 0) {
    if (auto s = reap_now(pid_)) {
      status_ = s;
      pid_ = -1;
    }
  }
  return status_.has_value();
}

std::optional<WindowInfo> DesktopProcess::wait_window(std::chrono::milliseconds timeout) {
  std::optional<WindowInfo> found;
  wait_until([&] {
    found = desk_.window_named("Quarlo");
    return found && found->viewable;
  }, timeout);
  if (!found || !found->viewable) {
    ADD_FAILURE() << "the window never showed; the program said: " << errors();
    return std::nullopt;
  }
  return found;
}

std::optional<nlohmann::json> DesktopProcess::next_result(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return ::access(result_path_.c_str(), F_OK) == 0; }, timeout)) {
    ADD_FAILURE() << "the page gave no result; the program said: " << errors();
    return std::nullopt;
  }
  std::string text = file_text(result_path_);
  ::unlink(result_path_.c_str());
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return parsed;
}

int DesktopProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  std::optional<int> status;
  wait_until([&] { return (status = reap_now(pid)).has_value(); }, timeout);
  if (!status) {
    ::kill(pid, SIGKILL);
    (void)wait_exit_status(pid);
  }
  // What it started in its group (the web processes) goes with it.
  ::kill(-pid, SIGKILL);
  return status.value_or(-1);
}

std::string DesktopProcess::errors() const { return file_text(err_path_); }

}  // namespace quarlo::test
