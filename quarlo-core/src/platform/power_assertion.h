// Keeping the computer from idle sleep. macOS takes an IOKit power
// assertion; on Linux the equivalent is a logind inhibitor lock, held by a
// `systemd-inhibit` child for as long as that child runs. The child's
// command reads a pipe only this process writes, so if the daemon dies for
// any reason the pipe closes, the command ends and logind drops the lock:
// a crashed daemon never keeps the computer awake.
//
// The power source comes from /sys/class/power_supply. Linux offers no call
// with which a background process restarts a session's idle timer, so
// declaring activity does nothing there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/fd.h"
#include "lib/result.h"

namespace quarlo {

enum class PowerSource { kAc, kBattery, kUnknown };

// The operating-system side of keep-awake. Callers serialise every call
// (the keep-awake state's mutex), so implementations need no lock.
class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  virtual std::string_view name() const = 0;
  // Takes the idle-sleep assertion; succeeds at once when already held.
  // Fails with "denied" (the system refused) or "no-backend" (no way to
  // ask at all).
  virtual Status acquire() = 0;
  // Drops the assertion when held.
  virtual void release() = 0;
  virtual PowerSource power_source() = 0;
  // Whether a held assertion is still in force.
  virtual bool is_still_held() = 0;
  // Tells the system the user was active, so its idle timer starts anew.
  virtual void declare_activity() = 0;
};

inline constexpr std::string_view kAssertionDenied = "denied";
inline constexpr std::string_view kAssertionNoBackend = "no-backend";

// Shown by logind to whoever asks why sleep is blocked.
inline constexpr std::string_view kInhibitWho = "Quarlo";
inline constexpr std::string_view kInhibitWhy = "Quarlo: an agent is working";

struct LogindInhibitorOptions {
  std::string power_supply_dir = "/sys/class/power_supply";
  // How long logind may take to grant the lock before the attempt counts
  // as refused.
  std::chrono::milliseconds grant_timeout{5000};
};

class LogindInhibitor final : public KeepAwakeBackend {
 public:
  explicit LogindInhibitor(LogindInhibitorOptions options = {});
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  std::string_view name() const override { return "linux"; }
  Status acquire() override;
  void release() override;
  PowerSource power_source() override;
  bool is_still_held() override;
  void declare_activity() override {}

  // The `systemd-inhibit` process while held; 0 otherwise (for tests).
  pid_t holder_pid() const { return pid_; }

 private:
  // Waits for the holder to end (killing it when it lingers) and forgets it.
  void reap_holder();

  LogindInhibitorOptions options_;
  pid_t pid_ = 0;
  // The holder's standard input: closing it ends the holder.
  UniqueFd keep_alive_;
  std::string last_logged_failure_;
};

// The power source from a power_supply folder: any mains or USB supply
// online means AC; otherwise a battery that is discharging, or a battery
// beside mains supplies that are all offline, means battery; anything else
// (no supplies, nothing readable) is unknown.
PowerSource power_source_from_sysfs(const std::string& dir);

// The back end of this platform.
std::unique_ptr<KeepAwakeBackend> make_keep_awake_backend();

}  // namespace quarlo
