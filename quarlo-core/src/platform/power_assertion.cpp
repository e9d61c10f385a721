#include "platform/power_assertion.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/spawn.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

// Printed by the holder's command once logind has granted the lock.
constexpr std::string_view kGrantedMarker = "quarlo-inhibitor-granted";
// How long a released holder may take to end before it is killed.
constexpr std::chrono::milliseconds kReleaseGrace{2000};

std::string read_attr(const std::string& dir, const char* name) {
  auto text = read_file(path_join(dir, name));
  if (!text || !*text) return {};
  return std::string(trim_space(**text));
}

// Waits for `pid` to end for at most `limit`; true when it was reaped.
bool wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  auto reaped = [pid] {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: someone else reaped it (or children are not kept).
    return r == pid || (r < 0 && errno == ECHILD);
  };
  if (reaped()) return true;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reaped();
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) pidfd.reset();
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    if (reaped()) return true;
  }
}

}  // namespace

PowerSource power_source_from_sysfs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PowerSource::kUnknown;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);

  bool mains_seen = false, battery_seen = false, discharging = false;
  for (const auto& n : names) {
    std::string supply = path_join(dir, n);
    std::string type = read_attr(supply, "type");
    if (type == "Mains" || type.rfind("USB", 0) == 0) {
      // USB supplies of a phone plugged in report too; only one that is
      // online says anything.
      if (read_attr(supply, "online") == "1") return PowerSource::kAc;
      if (type == "Mains") mains_seen = true;
    } else if (type == "Battery") {
      // A mouse's or a phone's battery says nothing about this computer.
      if (read_attr(supply, "scope") == "Device") continue;
      if (read_attr(supply, "present") == "0") continue;
      battery_seen = true;
      if (read_attr(supply, "status") == "Discharging") discharging = true;
    }
  }
  if (discharging || (battery_seen && mains_seen)) return PowerSource::kBattery;
  return PowerSource::kUnknown;
}

LogindInhibitor::LogindInhibitor(LogindInhibitorOptions options) : options_(std::move(options)) {}

LogindInhibitor::~LogindInhibitor() { release(); }

Status LogindInhibitor::acquire() {
  if (pid_ != 0 && is_still_held()) return {};

  auto path = env_get("PATH");
  if (!find_program("systemd-inhibit", path.value_or(""))) return fail(std::string(kAssertionNoBackend));

  auto input = make_pipe();
  auto output = make_pipe();
  if (!input || !output) return fail(std::string(kAssertionDenied));

  SpawnOptions opts;
  // idle: logind's own idle action; sleep: the suspend that desktops ask
  // for after their idle timeout. Closing the lid ignores both by default,
  // as a person's own choice to sleep should.
  opts.argv = {"systemd-inhibit",
               "--what=idle:sleep",
               "--who=" + std::string(kInhibitWho),
               "--why=" + std::string(kInhibitWhy),
               "--mode=block",
               "sh",
               "-c",
               "echo " + std::string(kGrantedMarker) + "; exec cat >/dev/null"};
  opts.stdin_fd = input->read.get();
  opts.stdout_fd = output->write.get();
  opts.stderr_fd = output->write.get();
  opts.new_process_group = true;
  auto pid = spawn_process(opts);
  input->read.reset();
  output->write.reset();
  if (!pid) return fail(std::string(kAssertionNoBackend));
  pid_ = *pid;
  keep_alive_ = std::move(input->write);

  // Granted once the marker arrives; refused when the holder ends first or
  // logind does not answer in time.
  std::string said;
  bool granted = false;
  auto end = std::chrono::steady_clock::now() + options_.grant_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{output->read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = ::read(output->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < 4096) said.append(buf, static_cast<std::size_t>(n));
    if (said.find(std::string(kGrantedMarker) + "\n") != std::string::npos) {
      granted = true;
      break;
    }
  }
  if (granted) {
    last_logged_failure_.clear();
    return {};
  }

  // Still waiting for logind, or already gone: either way no grace is due.
  ::kill(-pid_, SIGKILL);
  reap_holder();
  std::string why(trim_space(utf8_lossy(said)));
  if (why.empty()) why = "no answer from logind";
  // Tried again every minute while refused: say so once per reason.
  if (why != last_logged_failure_) {
    log_err("keep-awake: could not hold the computer awake: " + why);
    last_logged_failure_ = why;
  }
  return fail(std::string(kAssertionDenied));
}

void LogindInhibitor::release() {
  if (pid_ == 0) return;
  reap_holder();
}

bool LogindInhibitor::is_still_held() {
  if (pid_ == 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // The holder ended (logind or someone else stopped it): the lock is gone.
  pid_ = 0;
  keep_alive_.reset();
  return false;
}

PowerSource LogindInhibitor::power_source() {
  return power_source_from_sysfs(options_.power_supply_dir);
}

void LogindInhibitor::reap_holder() {
  keep_alive_.reset();
  if (!wait_child_for(pid_, kReleaseGrace)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_exit_status(pid_);
  }
  pid_ = 0;
}

std::unique_ptr<KeepAwakeBackend> make_keep_awake_backend() {
  return std::make_unique<LogindInhibitor>();
}

}  // namespace quarlo
