#include "quarlo-desktop/src/lib/desktop_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "quarlo-desktop/src/lib/desktop_paths.h"

namespace quarlo::desktop {
namespace {

std::mutex g_daemon_log_mu;

// Every missing folder of the path, 0777 less the umask; failures are left
// for the open that follows to meet.
void create_folders(const std::string& dir) {
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (!part.empty()) (void)::mkdir(part.c_str(), 0777);
    if (pos == std::string::npos) return;
  }
}

std::string with_line_feed(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  return out;
}

// One write of the whole line on an append descriptor.
void append_text(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd) (void)write_all(fd.get(), text.data(), text.size());
}

std::string rotated_name(const std::string& path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path_join(parent_path(path), stem + ".log.1");
}

// System calls only: the caller holds the mutex.
void rotate_locked(const char* path, const char* rotated, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path, &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) < limit) return;
  (void)::rename(path, rotated);
}

}  // namespace

void lifecycle_log(const DesktopContext& context, std::string_view line) {
  std::string dir = context.log_dir.value_or(homeless_log_dir());
  create_folders(dir);
  append_text(path_join(dir, kLifecycleLogName).c_str(), with_line_feed(line));
}

void lifecycle_log(std::string_view line) {
  auto paths = desktop_paths();
  DesktopContext context;
  if (paths) context.log_dir = paths->log_dir;
  lifecycle_log(context, line);
}

void append_daemon_log(const DesktopContext& context, std::string_view line,
                       const DaemonLogSettings& settings) {
  if (context.log_dir) append_log_line(*context.log_dir, line, settings);
}

void append_log_line(const std::string& folder, std::string_view line, const DaemonLogSettings& settings) {
  create_folders(folder);
  const std::string path = path_join(folder, kDaemonLogName);
  const std::string rotated = rotated_name(path);
  const std::string text = with_line_feed(line);
  std::lock_guard lock(g_daemon_log_mu);
  rotate_locked(path.c_str(), rotated.c_str(), settings.rotate_at);
  append_text(path.c_str(), text);
}

void rotate_daemon_log(const std::string& path, const DaemonLogSettings& settings) {
  rotate_locked(path.c_str(), rotated_name(path).c_str(), settings.rotate_at);
}

void send_core_log_to_daemon_log(const DesktopContext& context) {
  if (!context.log_dir) return;
  set_log_sink([folder = *context.log_dir](std::string_view line) { append_log_line(folder, line); });
}

}  // namespace quarlo::desktop
