// The self-update check: asking the update server whether a newer version
// of a package exists. One GET of
// "<base>/api/updates/<platform>/<arch>/<running version>", with "?first=1"
// on the first check of a UTC day (recorded in a day file, the only state),
// answered 204 (up to date) or 200 with a manifest. The standalone server
// package names its platform "linux-headless", the desktop application
// "linux". Retries follow failures only.
//
// The checks block their thread (libcurl); the daemon runs its one check on
// a thread of its own, whose waits between attempts the shutdown cuts short.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json_record.h"
#include "lib/result.h"

namespace quarlo {

class AppState;
class StopSignal;

struct UpdateManifest {
  std::string version;
  std::string url;
  std::string signature;  // a minisign signature file's text, or its Base64
  std::optional<std::string> notes;
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &UpdateManifest::version),
                      json::field("url", &UpdateManifest::url),
                      json::field("signature", &UpdateManifest::signature),
                      json::optional_field("notes", &UpdateManifest::notes)};
  }
};

struct CheckResult {
  enum class Kind { kUpToDate, kAvailable, kFailed };
  Kind kind = Kind::kFailed;
  UpdateManifest manifest;  // kAvailable
  std::string reason;       // kFailed: one line
  std::string raw_json;     // kAvailable: the server's reply, as compact JSON
};

// The platform segment of the standalone server package.
inline constexpr std::string_view kServerUpdatePlatform = "linux-headless";

// The update server is always reached at the cloud base address; an
// override (`QUARLO_UPDATE_URL`) is not read, so the flag is always false.
struct UpdateBase {
  std::string url;
  bool overridden = false;
};
UpdateBase update_base_url();

// The build's processor architecture as the update server names it
// ("x86_64", "aarch64", ...).
std::string update_architecture();

// What every request of the update client carries.
struct UpdateClient {
  std::string user_agent;
  // A further CA certificate file trusted for downloads (tests).
  std::optional<std::string> ca_file;
};
// User agent "quarlo/<running version> (linux-<arch>)".
UpdateClient update_http_client(const std::string& running_version);

std::string update_check_day_path();

// Today as YYYY-MM-DD in UTC (a clock before 1970 counts as 1970-01-01).
std::string utc_day_text(std::chrono::system_clock::time_point now);

// One check. The day file is read before the request and written (today
// and a newline, mode 0600, by rename, its folder made first) once the
// server answered with any status, never after a failed request; without a
// day file every check is the first of its day.
struct UpdateQuery {
  std::string base;
  std::string platform;
  std::string running_version;
  std::string day_file;  // empty: none
  std::chrono::milliseconds timeout{15000};
  // The clock the day comes from; nothing: the system clock.
  std::optional<std::chrono::system_clock::time_point> now;
};
CheckResult fetch_update(const UpdateQuery& query, const UpdateClient& client);

// Writes "<day>\n" into the day file as above.
Status write_check_day(const std::string& day_file, const std::string& day);

// fetch_update for the standalone server package.
CheckResult fetch_manifest(const std::string& base, const UpdateClient& client,
                           const std::string& running_version, const std::string& day_file,
                           std::chrono::milliseconds timeout);

// Waits the delay; false when the wait was cut short (nothing more is tried).
using RetryWait = std::function<bool(std::chrono::milliseconds)>;

CheckResult check_with_retries(const std::string& base, const UpdateClient& client,
                               const std::string& running_version, const std::string& day_file,
                               std::chrono::milliseconds timeout,
                               const std::vector<std::chrono::milliseconds>& delays,
                               const RetryWait& wait);

std::string update_notice_text(const CheckResult& result, const std::string& running_version);

// The daemon's check, once at start: `QUARLO_NO_UPDATE_CHECK` that holds
// anything but blanks or "0" turns it off. One line goes to the daemon's
// log: an available version on standard error, the rest on standard output.
struct DaemonUpdateCheckOptions {
  std::chrono::milliseconds timeout{15000};
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(10), std::chrono::seconds(20),
                                                std::chrono::seconds(30)};
};
void daemon_update_check(const StopSignal& shutdown, const DaemonUpdateCheckOptions& options = {});

// Runs daemon_update_check on a detached thread of its own.
void start_daemon_update_check(std::shared_ptr<AppState> state);

}  // namespace quarlo
