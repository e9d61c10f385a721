#include "quarlo-desktop/src/lib/diagnostics.h"

#include <sys/stat.h>

#include "lib/build_arch.h"
#include "lib/files.h"
#include "lib/tail.h"
#include "lib/version.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/error_reports.h"

namespace quarlo::desktop {
namespace {

std::string count_text(const std::optional<std::uint32_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

std::string daemon_line(DesktopServices& services) {
  auto status = services.fetch_admin_status();
  if (!status) return "daemon: unreachable (" + status.error().message + ")\n";
  return "daemon: running=" + std::string(status->running ? "true" : "false") + " v" + status->version +
         " sessions=" + count_text(status->sessions) + " devices=" + count_text(status->devices) + "\n";
}

// The log part: nothing when the file cannot be read as UTF-8 text, the
// header alone for an empty one.
std::string log_part(const std::optional<std::string>& log_dir) {
  if (!log_dir) return {};
  const std::string path = path_join(*log_dir, kDaemonLogName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto lines = read_last_lines(path, kDiagnosticsLogLines);
  // The tail gives no lines both for an empty file and for one it cannot
  // read or that is not UTF-8: only the first gets the header.
  if (lines.empty() && st.st_size > 0) return {};
  std::string out = "\n--- log (last 60 lines) ---\n";
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

std::string copy_diagnostics(DesktopServices& services, const DesktopContext& context) {
  std::string text = "Quarlo " + std::string(kVersion) + "\nos: " + std::string(build_os()) + " " +
                     std::string(build_arch()) + "\n";
  text += daemon_line(services);
  text += log_part(context.log_dir);
  return redact_for_desktop(text, context.home.value_or(""));
}

}  // namespace quarlo::desktop
