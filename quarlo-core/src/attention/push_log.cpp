#include "attention/push_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "foundation/home.h"
#include "lib/fd.h"
#include "lib/json_record.h"

namespace quarlo {
namespace {

std::mutex& push_log_lock() {
  // Never destroyed: dispatches may still run while the process ends.
  static auto* const mu = new std::mutex;
  return *mu;
}

}  // namespace

std::string push_log_path() { return data_file("push-log.jsonl"); }
std::string push_log_old_path() { return data_file("push-log.1.jsonl"); }

void append_push_log(std::string_view kind, std::string_view session_id, std::string_view outcome,
                     std::uint64_t devices, std::optional<std::uint64_t> delivered) {
  // Plain objects keep their keys in byte order: exactly the log's order.
  json::Json line{{"devices", devices},
                  {"kind", kind},
                  {"outcome", outcome},
                  {"session", session_id},
                  {"ts", now_iso8601()}};
  if (delivered) line["delivered"] = *delivered;
  const std::string text = json::dump(line) + "\n";

  std::lock_guard lock(push_log_lock());
  (void)ensure_data_dir();
  const std::string path = push_log_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kPushLogRotateBytes)
    (void)std::rename(path.c_str(), push_log_old_path().c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd) (void)write_all(fd.get(), text.data(), text.size());
}

}  // namespace quarlo
