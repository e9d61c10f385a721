#include "quarlo-desktop/src/shell/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quarlo::desktop {

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool run_on_main_and_wait(std::function<void()> work, std::chrono::milliseconds limit) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return true;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // An idle source, never g_main_context_invoke: that would run the work
  // on this thread whenever the loop is not running.
  post_to_main([done, work = std::move(work)] {
    work();
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace quarlo::desktop
