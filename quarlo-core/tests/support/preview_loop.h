// An event loop of its own for the web preview's coroutines, the way the
// preview runtime runs them: two threads, each task on a strand of its own.
// Tasks that outlive the test's call (bridges, accept loops) end with the
// loop.
//
//   test::PreviewLoop loop;
//   auto sock = loop.run(connect_upstream(port));   // waits for the result
//   auto [ours, theirs] = loop.tcp_pair();           // an asio socket and a plain fd
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/fd.h"

namespace quarlo::test {

class PreviewLoop {
 public:
  explicit PreviewLoop(std::size_t threads = 2);
  ~PreviewLoop();
  PreviewLoop(const PreviewLoop&) = delete;
  PreviewLoop& operator=(const PreviewLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(io_); }

  // Runs the coroutine on a strand of its own and waits for its result
  // (or exception).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(strand(), std::move(task));
  }
  // The same, with the strand given (sockets the task uses live on it).
  // Results need not be default-constructible.
  template <class T>
  T run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
    std::promise<T> result;
    auto f = result.get_future();
    boost::asio::co_spawn(
        ex,
        [t = std::move(task), &result]() mutable -> boost::asio::awaitable<void> {
          try {
            result.set_value(co_await std::move(t));
          } catch (...) {
            result.set_exception(std::current_exception());
          }
        },
        boost::asio::detached);
    return f.get();
  }

  // A connected loopback TCP pair: an Asio socket on `ex` and the other end
  // as a plain blocking descriptor for the test.
  std::pair<boost::asio::ip::tcp::socket, UniqueFd> tcp_pair(boost::asio::any_io_executor ex);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Everything the peer sends until it closes (or `limit` bytes).
std::string read_to_end(int fd, std::size_t limit = static_cast<std::size_t>(-1));
// Reads until `n` bytes arrived or the stream ended.
std::string read_exactly(int fd, std::size_t n);
// Whether the peer closed its side: a read sees the end of the stream
// (waits until something happens).
bool peer_closed(int fd);

}  // namespace quarlo::test
