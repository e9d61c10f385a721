// Awaiting blocking work from a coroutine: the work runs on the blocking
// pool and the coroutine resumes on its own executor with the result (or
// the exception). Include only from files that use Asio.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/blocking_pool.h"

namespace quarlo {

// The jobs an event loop has on the pool. A job holds a copy of its
// coroutine's executor (a strand refers to the loop's services), so the
// loop, as it is destroyed, waits for them before its services go.
class PendingBlockingJobs : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit PendingBlockingJobs(boost::asio::execution_context& ctx) : service(ctx) {}
  JobCounter jobs;

 private:
  void shutdown() override { jobs.wait_idle(); }
};

// Each job is counted from submission until its answer has been posted back
// and it has let go of the executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "the result must be default-constructible");
  auto ex = co_await asio::this_coro::executor;
  using Executor = decltype(ex);
  JobCounter* jobs =
      &asio::use_service<PendingBlockingJobs>(asio::query(ex, asio::execution::context)).jobs;
  // Named rather than temporary: GCC 12 destroys some temporaries of a
  // co_await expression twice, which here would release the executor twice.
  auto initiation = [&pool, ex, jobs](auto handler, F work) {
    using Handler = decltype(handler);
    jobs->enter();
    // std::function needs a copyable job; the handler moves through this.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    pool.submit([slot, work = std::optional<F>(std::move(work)),
                 executor = std::optional<Executor>(ex), jobs]() mutable {
      std::exception_ptr error;
      R result{};
      try {
        result = (*work)();
      } catch (...) {
        error = std::current_exception();
      }
      {
        Handler h = std::move(**slot);
        slot->reset();
        auto hex = asio::get_associated_executor(h, *executor);
        asio::post(hex, [h = std::move(h), error, result = std::move(result)]() mutable {
          std::move(h)(error, std::move(result));
        });
      }
      // What the job holds (the executor above all, which refers to the
      // event loop's services) goes before the counter tells a waiter that
      // the event loop may be destroyed.
      work.reset();
      executor.reset();
      jobs->leave();
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
  R result = co_await std::move(op);
  co_return result;
}

}  // namespace quarlo
