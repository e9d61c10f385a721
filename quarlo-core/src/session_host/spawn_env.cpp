#include "session_host/spawn_env.h"

#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "lib/env.h"
#include "lib/fd.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

constexpr std::string_view kBeginMarker = "__QUARLO_PATH_BEGIN__";
constexpr std::string_view kEndMarker = "__QUARLO_PATH_END__";
constexpr std::chrono::seconds kProbeDeadline{5};
constexpr std::string_view kSystemTerminfo = "/usr/share/terminfo";

std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find(':', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The trimmed text between the markers, once both have arrived.
std::optional<std::string> marked_path(const std::string& raw) {
  std::string text = utf8_lossy(raw);
  auto b = text.find(kBeginMarker);
  if (b == std::string::npos) return std::nullopt;
  auto from = b + kBeginMarker.size();
  auto e = text.find(kEndMarker, from);
  if (e == std::string::npos) return std::nullopt;
  return std::string(trim_space(std::string_view(text).substr(from, e - from)));
}

// Reaps the shell, killing it (and whatever its profile started in its
// group) first unless it has already gone.
void end_shell(pid_t pid, bool reaped) {
  if (reaped) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string session_locale() {
  locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return "C.UTF-8";
  ::freelocale(l);
  return "en_US.UTF-8";
}

std::string merge_path_lists(std::string_view login, std::string_view inherited) {
  std::vector<std::string_view> kept;
  for (auto list : {login, inherited}) {
    for (auto entry : split_colon(list)) {
      if (entry.empty()) continue;
      bool seen = false;
      for (auto k : kept) seen = seen || k == entry;
      if (!seen) kept.push_back(entry);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ':';
    out += kept[i];
  }
  return out;
}

std::string with_system_terminfo(std::string_view current) {
  std::string out(current);
  for (auto entry : split_colon(current))
    if (entry == kSystemTerminfo) return out;
  out += ':';
  out += kSystemTerminfo;
  return out;
}

std::string user_shell() {
  if (auto s = env_get("SHELL"); s && is_valid_utf8(*s)) return *s;
  return "/bin/sh";
}

std::optional<std::string> probe_login_shell_path() {
  const std::string shell = user_shell();

  auto pipe = make_pipe();
  if (!pipe) return std::nullopt;
  SpawnOptions opts;
  opts.argv = {shell, "-lc",
               "printf '" + std::string(kBeginMarker) + "%s" + std::string(kEndMarker) +
                   "' \"$PATH\""};
  opts.stdin_fd = kDevNull;
  opts.stderr_fd = kDevNull;
  opts.stdout_fd = pipe->write.get();
  // Its own group, so a profile that hangs is ended with the shell.
  opts.new_process_group = true;
  auto pid = spawn_process(opts);
  if (!pid) return std::nullopt;
  pipe->write.reset();

  // One thread polls the pipe and the shell together: the session host runs
  // this before it starts any thread of its own.
  auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  std::string buf;
  bool pipe_open = true;
  bool reaped = false;
  for (;;) {
    if (auto p = marked_path(buf)) {
      end_shell(*pid, reaped);
      if (p->empty()) return std::nullopt;
      return p;
    }
    if (!reaped) {
      int st = 0;
      pid_t r = ::waitpid(*pid, &st, WNOHANG);
      if (r == *pid || (r < 0 && errno == ECHILD)) reaped = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (!pipe_open && reaped)) {
      end_shell(*pid, reaped);
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(10, left));
    if (!pipe_open) {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
      continue;
    }
    pollfd p{pipe->read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r <= 0) continue;
    char chunk[4096];
    ssize_t n;
    do {
      n = ::read(pipe->read.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      pipe_open = false;
      pipe->read.reset();
      continue;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> login_shell_path() {
  static std::once_flag probed;
  static std::optional<std::string> login_path;
  std::call_once(probed, [] {
    if (auto handed = env_get(kLoginPathVariable)) {
      if (!handed->empty()) login_path = std::move(*handed);
      return;
    }
    login_path = probe_login_shell_path();
  });
  return login_path;
}

std::map<std::string, std::string> native_session_env() {
  const auto login_path = login_shell_path();

  auto env = env_snapshot();
  env.erase(std::string(kLoginPathVariable));
  env.erase("TMUX");
  env.erase("TMUX_PANE");
  env.erase("QUARLO_NATIVE_SESSION");
  const std::string locale = session_locale();
  env.try_emplace("LANG", locale);
  env.try_emplace("LC_ALL", locale);
  if (login_path) {
    auto it = env.find("PATH");
    env["PATH"] = merge_path_lists(*login_path, it == env.end() ? "" : it->second);
  }
  auto ti = env.find("TERMINFO_DIRS");
  env["TERMINFO_DIRS"] = with_system_terminfo(ti == env.end() ? "" : ti->second);
  return env;
}

}  // namespace quarlo
