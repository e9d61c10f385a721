#include "lib/thread.h"

#include <memory>

namespace quarlo {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside, so the name is in place before the body runs; an
  // empty name leaves the thread unnamed.
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

Result<pthread_t, int> start_thread(std::string name, std::size_t stack_bytes,
                                    std::function<void()> body) {
  if (name.size() > kMaxThreadName) name.resize(kMaxThreadName);
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return fail(rc);
  rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    ::pthread_attr_destroy(&attr);
    return fail(rc);
  }
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t thread{};
  rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(rc);
  start.release();  // the thread owns it now
  return thread;
}

Result<std::shared_future<void>, int> start_awaitable_thread(std::string name,
                                                             std::size_t stack_bytes,
                                                             std::function<void()> body) {
  auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = ended->get_future().share();
  auto held = std::make_shared<std::function<void()>>(std::move(body));
  auto t = start_thread(std::move(name), stack_bytes, [held, ended] {
    (*held)();
    *held = nullptr;  // its captures go before anyone is told
    ended->set_value();
  });
  if (!t) return fail(t.error());
  ::pthread_detach(*t);
  return done;
}

std::shared_future<void> ready_future() {
  std::promise<void> p;
  p.set_value();
  return p.get_future().share();
}

}  // namespace quarlo
