// Threads that carry a name (shown by ps, top and debuggers) or need a stack
// size of their own, which std::thread cannot give.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <future>
#include <string>

#include "lib/result.h"

namespace quarlo {

// The kernel keeps 15 bytes of a thread's name; longer names are cut.
inline constexpr std::size_t kMaxThreadName = 15;

// Starts `body` on a new joinable thread with a stack of `stack_bytes` and the
// name `name`. The error is the errno value. The caller joins or detaches it.
Result<pthread_t, int> start_thread(std::string name, std::size_t stack_bytes,
                                    std::function<void()> body);

// start_thread for a detached background task that someone may await: the
// future is ready once `body` has returned and everything it captured is
// gone (a shared state it held is released first).
Result<std::shared_future<void>, int> start_awaitable_thread(std::string name,
                                                             std::size_t stack_bytes,
                                                             std::function<void()> body);

// A future that is ready already: the task that could not start.
std::shared_future<void> ready_future();

}  // namespace quarlo
