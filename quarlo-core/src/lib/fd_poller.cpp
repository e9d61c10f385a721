#include "lib/fd_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/spawn.h"
#include "lib/thread.h"

namespace quarlo {
namespace {

// The callbacks feed attention detection, which the reader threads ran on
// the default stack before.
constexpr std::size_t kPollerStack = 8u << 20;
constexpr int kEventsPerWait = 64;

}  // namespace

bool FdPoller::start_locked() {
  if (started_) return true;
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  stop_.reset(::eventfd(0, EFD_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = stop_.get();
  if (!epoll_ || !stop_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &ev) != 0) {
    epoll_.reset();
    stop_.reset();
    return false;
  }
  auto t = start_thread("fd-poller", kPollerStack, [this] { run(); });
  if (!t) {
    epoll_.reset();
    stop_.reset();
    return false;
  }
  thread_ = *t;
  started_ = true;
  return true;
}

FdPoller::~FdPoller() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  ::pthread_join(thread_, nullptr);
}

bool FdPoller::add(int fd, Ready on_ready) {
  std::lock_guard lock(mu_);
  if (!start_locked()) return false;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  // In the table first: the poller may see the fd ready before add returns.
  auto [it, fresh] = table_.emplace(fd, std::make_shared<Ready>(std::move(on_ready)));
  if (!fresh) return false;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    table_.erase(it);
    return false;
  }
  return true;
}

std::size_t FdPoller::watched() {
  std::lock_guard lock(mu_);
  return table_.size();
}

void FdPoller::run() {
  std::vector<epoll_event> events(kEventsPerWait);
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_err("quarlo: the descriptor poller stopped: " + errno_text(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == stop_.get()) return;
      std::shared_ptr<Ready> ready;
      {
        std::lock_guard lock(mu_);
        auto it = table_.find(fd);
        if (it == table_.end()) continue;
        ready = it->second;
      }
      if ((*ready)()) continue;
      {
        // Out of the set before the callback goes: it owns the descriptor
        // and closes it as it is destroyed.
        std::lock_guard lock(mu_);
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        table_.erase(fd);
      }
      ready.reset();
    }
  }
}

FdPoller& shared_fd_poller() {
  static auto* const poller = new FdPoller;
  return *poller;
}

void reap_when_exited(pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    auto held = std::make_shared<UniqueFd>(pidfd);
    // A pidfd is close-on-exec already; readable once the process has exited.
    if (shared_fd_poller().add(pidfd, [pid, held] {
          (void)wait_exit_status(pid);
          return false;
        }))
      return;
  }
  try {
    std::thread([pid] { (void)wait_exit_status(pid); }).detach();
  } catch (const std::system_error&) {
    // Left a zombie until the daemon exits; nothing else can be done.
  }
}

}  // namespace quarlo
