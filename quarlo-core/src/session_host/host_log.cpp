#include "session_host/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/home.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"

namespace quarlo {
namespace {

// A log this large is moved aside before the next line.
constexpr off_t kRotateBytes = 0x80000;

bool is_session_key(std::string_view key) {
  if (key.size() != 12) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string utc_millis_text(std::uint64_t unix_ms) {
  std::string secs = iso8601_from_unix(static_cast<std::int64_t>(unix_ms / 1000));
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03u", static_cast<unsigned>(unix_ms % 1000));
  // "YYYY-MM-DDTHH:MM:SSZ" -> "YYYY-MM-DDTHH:MM:SS.mmmZ"
  secs.insert(secs.size() - 1, ms);
  return secs;
}

}  // namespace

std::optional<std::string> host_log_path() {
  if (auto p = env_get_nonempty("QUARLO_SESSION_HOST_LOG")) return *p;
  if (!env_get_nonempty("HOME")) return std::nullopt;
  return path_join(path_join(data_dir(), "logs"), "session-host.log");
}

std::string host_log_rotated_path(const std::string& path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  std::string dir = path.substr(0, path.size() - name.size());
  return dir + stem + ".log.1";
}

std::string format_host_event(std::uint64_t unix_ms, std::string_view event,
                              std::optional<std::string_view> key,
                              const std::vector<HostLogField>& fields) {
  std::string line = utc_millis_text(unix_ms);
  line += ' ';
  line += event;
  line += " key=";
  if (key && is_session_key(*key))
    line += *key;
  else
    line += '-';
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (auto* u = std::get_if<std::uint64_t>(&f.value))
      line += std::to_string(*u);
    else if (auto* i = std::get_if<std::int64_t>(&f.value))
      line += std::to_string(*i);
    else
      line += std::get<std::string>(f.value);
  }
  return line;
}

void log_host_event(std::string_view event, std::optional<std::string_view> key,
                    const std::vector<HostLogField>& fields) {
  auto path = host_log_path();
  if (!path) return;
  std::string line = format_host_event(unix_ms_now(), event, key, fields);
  line += '\n';
  (void)make_dirs(parent_path(*path), 0700);
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0 && st.st_size >= kRotateBytes)
    (void)::rename(path->c_str(), host_log_rotated_path(*path).c_str());
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // One write, so lines of processes sharing the log never interleave.
  (void)write_all(fd.get(), line.data(), line.size());
}

}  // namespace quarlo
