#include "foundation/usage_notice.h"

#include <sys/stat.h>

#include <chrono>

#include "foundation/cloud_link.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "lib/log.h"

namespace quarlo {

std::string usage_notice_ack_path() { return data_file("usage-notice-ack"); }

std::string usage_notice_text() {
  return "To help us improve Quarlo, a computer linked to your account sends a few feature counts "
         "once a day — numbers only, never your code, terminal output or anything you type. You "
         "can turn this off anytime: set usageReport=false in ~/.quarlo/config.json or "
         "QUARLO_USAGE_REPORT=0. Details: " +
         cloud_base_url() + "/privacy#usage-counts";
}

void show_usage_notice() {
  if (env_get("QUARLO_USAGE_REPORT")) return;
  const std::string ack = usage_notice_ack_path();
  struct stat st {};
  // Anything in its place (even a folder) counts as shown: only a missing
  // file means a first start.
  if (::lstat(ack.c_str(), &st) == 0) return;
  (void)ensure_data_dir();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  (void)write_file_atomic(ack, std::to_string(now.count()), 0600);
  log_out(usage_notice_text());
}

}  // namespace quarlo
