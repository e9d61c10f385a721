#include "quarlo-desktop/src/lib/service.h"

#include <sys/stat.h>

#include <atomic>

#include "lib/utf8.h"
#include "platform/proc_info.h"
#include "quarlo-desktop/src/lib/admin_types.h"

namespace quarlo::desktop {
namespace {

constexpr std::string_view kRefreshNone = "service unit refresh: none installed (or not ours)";
constexpr std::string_view kRefreshKept = "service unit refresh: kept by the server package";

std::atomic<bool>& started_by_desktop() {
  static std::atomic<bool> flag{false};
  return flag;
}

void log_line(const ServiceControl& control, std::string_view line) {
  if (control.log) control.log(line);
}

std::string unit() { return std::string(kUnitName); }

std::string failure_detail(const CaptureResult& r) {
  if (r.timed_out) return "timed out";
  std::string err(trim_space(utf8_lossy(r.err)));
  if (!err.empty()) return err;
  std::string out(trim_space(utf8_lossy(r.out)));
  if (!out.empty()) return out;
  return "unknown error";
}

}  // namespace

std::optional<std::string> installed_service_label() {
  // The file first: without one the manager is not asked at all.
  struct stat st {};
  if (::stat(service_file_path().c_str(), &st) != 0) return std::nullopt;
  if (no_init_system()) return std::nullopt;
  return unit();
}

bool service_manager_available() { return !no_init_system(); }

Status run_service_manager(const ServiceControl& control, const std::vector<std::string>& args, std::string* detail) {
  auto r = systemctl_run(args, control.deadline);
  if (!r) return fail(std::string(kAdminInternalMessage));
  if (!r->timed_out && r->exit_status == 0) return {};
  std::string d = failure_detail(*r);
  log_line(control, "service " + (args.empty() ? std::string() : args.front()) + ": " + d);
  if (detail) *detail = d;
  return fail(std::string(kServiceCallFailed));
}

Status kickstart_service_unit(const ServiceControl& control) {
  if (!installed_service_label()) return fail(std::string(kServiceNotInstalled));
  // Whether it ran already decides whether quitting stops it: the always-on
  // service the user set up is left running.
  auto active = systemctl_run({"is-active", "--quiet", unit()}, control.deadline);
  if (!active) return fail(std::string(kAdminInternalMessage));
  const bool was_active = !active->timed_out && active->exit_status == 0;
  // A unit that failed too often refuses to start until this is done.
  if (!was_active) (void)run_service_manager(control, {"reset-failed", unit()});
  auto started = run_service_manager(control, {"start", unit()});
  if (!started) return started;
  if (!was_active) started_by_desktop().store(true);
  return {};
}

Status bootout_service_unit(const ServiceControl& control) {
  if (!installed_service_label()) return fail(std::string(kServiceNotInstalled));
  std::string detail;
  auto stopped = run_service_manager(control, {"stop", unit()}, &detail);
  if (!stopped && detail.find("not loaded") == std::string::npos) return stopped;
  started_by_desktop().store(false);
  return {};
}

Status restart_service_unit(const ServiceControl& control) {
  if (!installed_service_label()) return fail(std::string(kServiceNotInstalled));
  return run_service_manager(control, {"restart", unit()});
}

bool pid_in_service_unit(pid_t pid) { return quarlo::pid_in_service_unit(pid, kUnitName); }

void service_unit_refresh(const ServiceControl& control) {
  log_line(control, installed_service_label() ? kRefreshKept : kRefreshNone);
}

bool service_started_by_desktop() { return started_by_desktop().load(); }

}  // namespace quarlo::desktop
