// The desktop's asynchronous runtime: one Asio io_context run by two
// threads, for the status poller and the page's commands that run as
// tasks, and a blocking pool beside it for file, process and admin-client
// work, which never runs on the loop's threads.
//
// `desktop_runtime()` is made on first use and lives until the process
// ends (the program ends with _exit; nothing stops it). Tests make their
// own; destroying one stops the loop, joins its threads and destroys the
// tasks still suspended in it, after the pool's jobs have answered.
// Asio stays behind the Impl (runtime_io.h shows the io_context).
#pragma once

#include <cstddef>
#include <memory>

#include "lib/blocking_pool.h"

namespace quarlo::desktop {

class DesktopRuntime {
 public:
  static constexpr std::size_t kThreads = 2;

  // Throws std::system_error when a thread cannot start.
  DesktopRuntime();
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  BlockingPool& blocking() { return pool_; }
  // Whether the calling thread is one of the loop's own.
  bool on_loop_thread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  BlockingPool pool_;             // outlives the loop, whose end waits for its jobs
  std::unique_ptr<Impl> impl_;
};

// The program's runtime; made on first use (throws as the constructor).
DesktopRuntime& desktop_runtime();

}  // namespace quarlo::desktop
