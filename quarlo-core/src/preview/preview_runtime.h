// The web preview's own event loops: two Asio io_contexts, each run by a
// thread of its own, made on first use by the preview state and kept for
// the daemon's life. The preview listener, its client connections (spread
// over the loops in turn), their upstream connections and the TLS bridges
// all run here, apart from the daemon's HTTP listener. Destroying the
// runtime stops the loops, joins their threads and destroys the tasks still
// suspended in them, so nothing of the preview runs afterwards. Asio stays
// behind the Impl (preview/preview_io.h shows the io_contexts).
#pragma once

#include <cstddef>
#include <memory>

namespace quarlo {

class PreviewRuntime {
 public:
  static constexpr std::size_t kThreads = 2;

  PreviewRuntime();
  ~PreviewRuntime();
  PreviewRuntime(const PreviewRuntime&) = delete;
  PreviewRuntime& operator=(const PreviewRuntime&) = delete;

  // Stops the loops and joins their threads; the tasks still suspended in
  // them are destroyed with the runtime. A handler running meanwhile may
  // still reach the runtime through its owner, so the owner stops it
  // before letting go of it.
  void stop();

  // Whether the calling thread is one of the runtime's own.
  bool on_runtime_thread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarlo
