#include "cloud/update_check.h"

#include <pthread.h>

#include <ctime>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "lib/cloud_http.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/semver.h"
#include "lib/stop_signal.h"
#include "lib/thread.h"
#include "lib/utf8.h"
#include "lib/version.h"
#include "server/app_state.h"

namespace quarlo {
namespace {

std::string failure_reason(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::kProxy:
      return "could not reach the update server through the proxy this computer is set to use";
    case HttpFailureKind::kNameResolution:
      return "could not look up the update server's address — is this computer online?";
    case HttpFailureKind::kSecureConnection:
      return "the secure connection to the update server failed — check this computer's date and "
             "time";
    case HttpFailureKind::kTimeout:
      return "the update server did not answer in time";
    case HttpFailureKind::kConnect:
      return "could not connect to the update server";
    case HttpFailureKind::kBrokeOff:
    case HttpFailureKind::kTooLarge:
      break;
  }
  return "the connection to the update server broke off";
}

CheckResult failed(std::string reason) {
  CheckResult r;
  r.kind = CheckResult::Kind::kFailed;
  r.reason = std::move(reason);
  return r;
}

constexpr std::size_t kThreadStack = 256 * 1024;

}  // namespace

UpdateBase update_base_url() { return {cloud_base_url(), false}; }

// The build's architecture: the package that replaces this one must run
// where this one was built to run.
std::string update_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7l";
#elif defined(__i386__)
  return "i686";
#else
  return "unknown";
#endif
}

UpdateClient update_http_client(const std::string& running_version) {
  UpdateClient c;
  c.user_agent = "quarlo/" + running_version + " (linux-" + update_architecture() + ")";
  return c;
}

std::string update_check_day_path() { return data_file("update-check-day"); }

std::string utc_day_text(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t < 0) t = 0;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

CheckResult fetch_update(const UpdateQuery& query, const UpdateClient& client) {
  const std::string today = utc_day_text(query.now.value_or(std::chrono::system_clock::now()));
  const std::string& day_file = query.day_file;
  bool first_of_day = true;
  if (!day_file.empty())
    if (auto text = read_file(day_file); text && *text)
      first_of_day = std::string(trim_space(**text)) != today;

  std::string url = query.base + "/api/updates/" + query.platform + "/" + update_architecture() + "/" +
                    query.running_version + (first_of_day ? "?first=1" : "");
  HttpGetOptions options;
  options.user_agent = client.user_agent;
  options.timeout = query.timeout;
  options.ca_file = client.ca_file;
  auto reply = http_get(url, options);
  if (!reply) return failed(failure_reason(reply.error().kind));

  // Recording the day is best effort: a check never fails over it.
  if (first_of_day && !day_file.empty()) (void)write_check_day(day_file, today);

  if (reply->status == 204) return CheckResult{CheckResult::Kind::kUpToDate, {}, {}, {}};
  if (reply->status != 200)
    return failed("the update server answered " + std::to_string(reply->status));
  // Parsed once: the record is read from it, and an offer keeps its text.
  const std::string not_understood = "the update server's answer was not understood";
  auto raw = json::parse_strict_ordered(reply->body);
  if (!raw) return failed(not_understood);
  auto manifest = json::from_json<UpdateManifest>(json::to_sorted(*raw));
  if (!manifest) return failed(not_understood);
  auto offered = parse_semver(manifest->version);
  auto running = parse_semver(query.running_version);
  if (!offered || !running) return failed("the update server offered an unreadable version");
  if (semver_compare(*offered, *running) > 0)
    return CheckResult{CheckResult::Kind::kAvailable, std::move(*manifest), {}, json::dump(*raw)};
  return CheckResult{CheckResult::Kind::kUpToDate, {}, {}, {}};
}

Status write_check_day(const std::string& day_file, const std::string& day) {
  if (auto made = make_dirs(parent_path(day_file), 0700); !made) return made;
  return write_file_atomic(day_file, day + "\n", 0600);
}

CheckResult fetch_manifest(const std::string& base, const UpdateClient& client,
                           const std::string& running_version, const std::string& day_file,
                           std::chrono::milliseconds timeout) {
  return fetch_update({base, std::string(kServerUpdatePlatform), running_version, day_file, timeout, {}},
                      client);
}

CheckResult check_with_retries(const std::string& base, const UpdateClient& client,
                               const std::string& running_version, const std::string& day_file,
                               std::chrono::milliseconds timeout,
                               const std::vector<std::chrono::milliseconds>& delays,
                               const RetryWait& wait) {
  CheckResult result = fetch_manifest(base, client, running_version, day_file, timeout);
  for (auto delay : delays) {
    if (result.kind != CheckResult::Kind::kFailed) break;
    if (!wait(delay)) break;
    result = fetch_manifest(base, client, running_version, day_file, timeout);
  }
  return result;
}

std::string update_notice_text(const CheckResult& result, const std::string& running_version) {
  switch (result.kind) {
    case CheckResult::Kind::kUpToDate:
      return "quarlo " + running_version + " is up to date.";
    case CheckResult::Kind::kFailed:
      return "quarlo " + running_version + ": could not check for updates (" + result.reason + ").";
    case CheckResult::Kind::kAvailable:
      break;
  }
  return "A new version of quarlo is available: " + result.manifest.version + " (this is " +
         running_version + "). Run `quarlo update` to install it.";
}

void daemon_update_check(const StopSignal& shutdown, const DaemonUpdateCheckOptions& options) {
  if (auto off = env_get("QUARLO_NO_UPDATE_CHECK")) {
    auto value = trim_space(*off);
    if (!value.empty() && *off != "0") return;
  }
  const std::string version = kVersion;
  auto result = check_with_retries(
      update_base_url().url, update_http_client(version), version, update_check_day_path(),
      options.timeout, options.delays, [&](std::chrono::milliseconds d) { return !shutdown.wait_for(d); });
  auto line = update_notice_text(result, version);
  if (result.kind == CheckResult::Kind::kAvailable)
    log_err(line);
  else
    log_out(line);
}

void start_daemon_update_check(std::shared_ptr<AppState> state) {
  auto t = start_thread("update-check", kThreadStack,
                        [state] { daemon_update_check(state->shutdown); });
  if (!t) {
    log_err("update: could not start the update check");
    return;
  }
  ::pthread_detach(*t);
}

}  // namespace quarlo
