#include "quarlo-desktop/src/lib/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

#include "quarlo-desktop/src/lib/runtime_io.h"

namespace quarlo::desktop {

namespace asio = boost::asio;

struct DesktopRuntime::Impl {
  asio::io_context io{static_cast<int>(kThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a bug: the runtime must not end on its own thread
        continue;
      }
      t.join();
    }
    threads.clear();
  }
};

DesktopRuntime::DesktopRuntime() : impl_(std::make_unique<Impl>()) {
  try {
    for (std::size_t i = 0; i < kThreads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
  } catch (...) {
    impl_->stop();
    throw;
  }
}

DesktopRuntime::~DesktopRuntime() {
  impl_->stop();
  // The io_context goes here, before the pool: its end waits for the jobs
  // its tasks still have on the pool.
  impl_.reset();
}

bool DesktopRuntime::on_loop_thread() const {
  for (const auto& t : impl_->threads)
    if (t.get_id() == std::this_thread::get_id()) return true;
  return false;
}

asio::io_context& runtime_io(DesktopRuntime& runtime) { return runtime.impl().io; }

DesktopRuntime& desktop_runtime() {
  // Never destroyed: its threads run until the process ends.
  static DesktopRuntime* runtime = new DesktopRuntime;
  return *runtime;
}

}  // namespace quarlo::desktop
