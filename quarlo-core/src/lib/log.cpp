#include "lib/log.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "lib/fd.h"

namespace quarlo {
namespace {

// The sink is held by a shared pointer so a replacement never destroys it
// under a thread still calling it; the flag keeps the common case (no sink)
// free of the lock.
std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;
std::atomic<bool> g_has_sink{false};

std::shared_ptr<const LogSink> current_sink() {
  if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

void emit(int fd, std::string_view line) {
  if (auto sink = current_sink()) {
    (*sink)(line);
    return;
  }
  std::string s;
  s.reserve(line.size() + 1);
  s.append(line);
  s.push_back('\n');
  (void)write_all(fd, s.data(), s.size());
}

}  // namespace

void log_out(std::string_view line) { emit(STDOUT_FILENO, line); }
void log_err(std::string_view line) { emit(STDERR_FILENO, line); }

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(g_sink_mu);
  g_has_sink.store(next != nullptr, std::memory_order_release);
  g_sink = std::move(next);
}

}  // namespace quarlo
