#include "live/hub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/home.h"
#include "lib/session_id.h"
#include "lib/spawn.h"
#include "lib/thread.h"
#include "lib/utf8_prefix.h"
#include "lib/pseudo_terminal.h"

#include "live/replay_filter.h"
#include "usage/stats.h"

namespace quarlo {
namespace {

// Hub threads still running (output and size-yield), so that whoever ends
// sessions can wait until their ends have been recorded and no thread still
// asks the host or the attention store. A thread counts itself out only once
// it has let go of everything it shared.
struct HubThreadCount {
  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;
};
HubThreadCount& hub_thread_count() {
  static HubThreadCount* c = new HubThreadCount();  // outlives detached threads at exit
  return *c;
}
void hub_thread_started() {
  std::lock_guard lock(hub_thread_count().mu);
  ++hub_thread_count().running;
}
void hub_thread_ended() {
  auto& c = hub_thread_count();
  std::lock_guard lock(c.mu);
  if (--c.running == 0) c.done.notify_all();
}


using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kYieldMarginMs = 3000;
constexpr auto kSizeYieldPeriod = std::chrono::seconds(1);
constexpr auto kHostSizeWait = Ms(100);
constexpr auto kHostSizeStep = Ms(5);
constexpr auto kYieldSizeWait = Ms(1000);
constexpr auto kYieldSizeStep = Ms(50);
constexpr TermSize kDefaultSize{80, 24};
// Only a read loop and short host round trips run on these threads.
constexpr std::size_t kHubThreadStack = 1024 * 1024;

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// Marks a viewer activity: the wall-clock time and the next order value.
std::uint64_t take_activity(SessionHub& hub) {
  hub.last_viewer_activity.store(now_unix_ms());
  return hub.activity.fetch_add(1);
}


// Offers a message to every viewer; the numbers of those it did not reach.
std::vector<std::uint64_t> offer_all(HubViewers& viewers, const ServerMessage& m) {
  std::vector<std::uint64_t> missed;
  std::lock_guard lock(viewers.mu);
  for (auto& [n, v] : viewers.map)
    if (v.queue.try_send(m) != Offer::kSent) missed.push_back(n);
  return missed;
}

struct PumpContext {
  std::string id;
  std::optional<std::string> agent;
  UniqueFd reader;
  std::shared_ptr<HubSessionOps> ops;
  std::shared_ptr<AttentionStore> attention;
  std::shared_ptr<OutputBacklog> backlog;
  std::shared_ptr<HubViewers> viewers;
  std::shared_ptr<HubSizeState> size;
  std::shared_ptr<std::condition_variable> wake;
  std::shared_ptr<std::atomic<bool>> ended;
  std::weak_ptr<SessionHub> hub;
  pid_t child;
};

void mark_ended(const std::shared_ptr<std::atomic<bool>>& ended, HubSizeState& size,
                std::condition_variable& wake) {
  ended->store(true);
  // Taking the lock orders the store before a waiter's check.
  { std::lock_guard lock(size.mu); }
  wake.notify_all();
}

void hub_pump(PumpContext& c) {
  std::string carry;
  std::vector<char> buf(kPumpReadSize);
  for (;;) {
    ssize_t n = ::read(c.reader.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{c.reader.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    // EIO once the last slave descriptor is closed; like the end of output.
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    std::string text = take_output_text(carry, chunk);
    const bool has_text = !text.empty();
    if (has_text) attention_feed_output(*c.attention, c.id, c.agent, text);
    std::vector<std::uint64_t> behind;
    {
      // One lock for both: a viewer joining takes the backlog's replay and
      // its place among the viewers under it, so a chunk reaches it once,
      // in the replay or on its queue.
      std::lock_guard lock(c.backlog->mu);
      c.backlog->append(chunk);
      if (has_text) behind = offer_all(*c.viewers, ServerStdout{std::move(text)});
    }
    if (!behind.empty()) {
      {
        std::lock_guard lock(c.viewers->mu);
        for (auto v : behind) c.viewers->map.erase(v);
      }
      if (auto hub = c.hub.lock()) (void)apply_hub_size(*hub);
    }
  }

  mark_ended(c.ended, *c.size, *c.wake);
  auto alive = c.ops->session_alive(c.id);
  if (alive.ok() && !*alive) {
    (void)offer_all(*c.viewers, ServerExit{});
    attention_session_exited(*c.attention, c.id);
    note_session_exited(c.id, now_iso8601());
  }
  c.reader.reset();
  // The attach client is ours to reap; it ends with its output.
  if (c.child > 0) (void)wait_exit_status(c.child);
}

void size_yield_loop(std::weak_ptr<SessionHub> weak, std::shared_ptr<HubSizeState> st,
                     std::shared_ptr<std::condition_variable> wake,
                     std::shared_ptr<std::atomic<bool>> ended,
                     std::shared_ptr<HubViewers> viewers) {
  for (;;) {
    {
      std::unique_lock lock(st->mu);
      for (;;) {
        if (ended->load()) return;
        if (st->pinned) break;
        bool any;
        {
          std::lock_guard vl(viewers->mu);
          any = !viewers->map.empty();
        }
        if (any) break;
        wake->wait(lock);
      }
      // The period; the end of the hub cuts it short.
      wake->wait_for(lock, kSizeYieldPeriod, [&] { return ended->load(); });
    }
    auto hub = weak.lock();
    if (!hub || hub->has_ended()) return;
    SessionHub& h = *hub;

    std::optional<TermSize> announced;
    {
      std::lock_guard lock(h.announced_mu);
      announced = h.last_announced;
    }

    // Someone typing at the computer itself, well after the viewers' last
    // activity, takes the size back from the viewers. The host is asked
    // before the size lock is taken: every keystroke needs that lock.
    bool yielded = false;
    {
      auto [found, latest] = h.ops->latest_other_input(h.id, hub_child(h));
      std::lock_guard lock(st->mu);
      if (st->pinned) {
        std::uint64_t c = h.activity.load();
        std::uint64_t a = h.last_viewer_activity.load();
        if (found && latest >= a + kYieldMarginMs) {
          attention_note_output(*h.attention, h.id);
          h.ops->release_size_pin(h.id);
          st->pinned = false;
          st->applied.reset();
          st->since = c - 1;
          yielded = true;
        }
      }
    }
    if (yielded) {
      auto start = SteadyClock::now();
      for (;;) {
        bool late = SteadyClock::now() - start >= kYieldSizeWait;
        if (announced) {
          auto w = h.ops->fetch_welcome(h.id);
          late = SteadyClock::now() - start >= kYieldSizeWait;
          if (w && (w->size != *announced || late)) {
            announce_hub_size(h, w->size, std::nullopt);
            break;
          }
        } else {
          auto s = h.ops->session_size(h.id);
          late = SteadyClock::now() - start >= kYieldSizeWait;
          if (s) {
            announce_hub_size(h, *s, std::nullopt);
            break;
          }
        }
        if (late) break;
        std::this_thread::sleep_for(kYieldSizeStep);
      }
    }

    // Whether the session has another client that typed decides whether a
    // viewer must type before it sizes the session.
    auto [found, latest] = h.ops->latest_other_input(h.id, hub_child(h));
    (void)latest;
    bool changed;
    {
      std::lock_guard lock(st->mu);
      changed = st->require_active != found;
      st->require_active = found;
    }
    if (changed) (void)apply_hub_size(h);

    if (auto s = h.ops->session_size(h.id)) announce_hub_size(h, *s, std::nullopt);
  }
}

}  // namespace

pid_t hub_child(SessionHub& hub) {
  std::lock_guard lock(hub.pty->mu);
  return hub.pty->child;
}

bool is_viewer_size(TermSize s) {
  return s.cols >= kMinViewerSize && s.cols <= kMaxViewerSize && s.rows >= kMinViewerSize &&
         s.rows <= kMaxViewerSize;
}

// ---- backlog ----

OutputBacklog::OutputBacklog() : ring_(kBacklogLimit) {}

void OutputBacklog::append(std::string_view chunk) {
  // A chunk is never larger than the ring; keep only its tail if it were.
  if (chunk.size() > kBacklogLimit) chunk = chunk.substr(chunk.size() - kBacklogLimit);
  std::size_t over = len_ + chunk.size() > kBacklogLimit ? len_ + chunk.size() - kBacklogLimit : 0;
  while (over > 0) {
    std::size_t run = std::min(over, kBacklogLimit - head_);
    track_terminal_modes(modes_, std::string_view(ring_.data() + head_, run));
    head_ = (head_ + run) % kBacklogLimit;
    len_ -= run;
    over -= run;
    truncated_ = true;
  }
  std::size_t tail = (head_ + len_) % kBacklogLimit;
  std::size_t first = std::min(chunk.size(), kBacklogLimit - tail);
  std::copy_n(chunk.data(), first, ring_.data() + tail);
  std::copy_n(chunk.data() + first, chunk.size() - first, ring_.data());
  len_ += chunk.size();
}

std::string OutputBacklog::to_vec() const {
  std::string out;
  out.reserve(len_);
  std::size_t first = std::min(len_, kBacklogLimit - head_);
  out.append(ring_.data() + head_, first);
  out.append(ring_.data(), len_ - first);
  return out;
}

// ---- output text ----

std::string take_output_text(std::string& carry, std::string_view chunk) {
  carry.append(chunk);
  std::string out;
  std::string_view rest = carry;
  for (;;) {
    auto split = utf8_valid_prefix(rest);
    out.append(rest.substr(0, split.valid));
    if (split.valid == rest.size()) {
      carry.clear();
      break;
    }
    if (split.error_len == 0) {
      carry = std::string(rest.substr(split.valid));
      break;
    }
    rest = rest.substr(split.valid + split.error_len);
  }
  return out;
}

// ---- open errors ----

std::string HubOpenError::text() const {
  switch (kind) {
    case Kind::kUnsafeId:
      return "unsafe session id: " + detail;
    case Kind::kUnavailable:
      return kSessionEngineUnavailableText;
    case Kind::kPty:
      return "could not open a pty: " + detail;
    case Kind::kSpawn:
      return "could not open the session: " + detail;
  }
  return detail;
}

// ---- the table ----

LiveSessions::LiveSessions(std::shared_ptr<HubSessionOps> ops,
                           std::shared_ptr<AttentionStore> attention, WatchRegistry& watches)
    : ops_(std::move(ops)), attention_(std::move(attention)), watches_(watches) {}

std::vector<HubPtr> LiveSessions::hubs() {
  std::lock_guard lock(mu_);
  std::vector<HubPtr> all;
  all.reserve(table_.size());
  for (const auto& [id, hub] : table_) all.push_back(hub);
  return all;
}

HubPtr LiveSessions::lookup_session_entry(std::string_view id) {
  HubPtr gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return nullptr;
  if (it->second->has_ended()) {
    gone = std::move(it->second);
    table_.erase(it);
    return nullptr;
  }
  return it->second;
}

void LiveSessions::remove_session_entry(std::string_view id) {
  HubPtr gone;
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  gone = std::move(it->second);
  table_.erase(it);
}

namespace {

// A session watched for longer than this without being listed has gone.
constexpr auto kUnlistedGrace = std::chrono::seconds(4);

bool hub_running(const std::map<std::string, HubPtr, std::less<>>& table, std::string_view id) {
  auto it = table.find(id);
  return it != table.end() && !it->second->has_ended();
}

}  // namespace

LiveSessions::WatchStarts LiveSessions::claim_new_watch(std::string_view id,
                                                        std::string_view agent) {
  WatchStarts start;
  std::lock_guard lock(mu_);
  std::vector<WatchHandlePtr> removed;  // stopped after the registry lock
  {
    std::lock_guard reg(watches_.mu);
    std::erase_if(watches_.handles, [&](auto& e) {
      if (!e.second->finished()) return false;
      removed.push_back(std::move(e.second));
      return true;
    });
    if (hub_running(table_, id)) {
      // Its hub feeds attention already: the watcher goes at once.
      if (auto it = watches_.handles.find(id); it != watches_.handles.end()) {
        WatchHandlePtr gone = std::move(it->second);
        watches_.handles.erase(it);
      }
    } else if (!watches_.handles.contains(id) && is_id_text(id)) {
      start.emplace_back(std::string(id), std::string(agent));
    }
  }
  removed.clear();
  return start;
}

LiveSessions::WatchStarts LiveSessions::choose_watchers(const WatchStarts& candidates,
                                                        bool complete, MonoTime now) {
  WatchStarts start;
  std::vector<HubPtr> ended;  // released after the table's lock
  std::lock_guard lock(mu_);
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second->has_ended()) {
      ended.push_back(std::move(it->second));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<WatchHandlePtr> removed;
  {
    std::lock_guard reg(watches_.mu);
    auto listed = [&](std::string_view id) {
      return std::any_of(candidates.begin(), candidates.end(),
                         [id](const auto& c) { return c.first == id; });
    };
    for (auto it = watches_.handles.begin(); it != watches_.handles.end();) {
      const bool gone = complete && !listed(it->first) &&
                        std::chrono::duration_cast<std::chrono::seconds>(
                            now - it->second->started()) > kUnlistedGrace;
      if (gone || it->second->finished()) {
        removed.push_back(std::move(it->second));
        it = watches_.handles.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, agent] : candidates) {
      if (table_.contains(id)) {
        // A hub feeds it: its watcher goes at once.
        if (auto it = watches_.handles.find(id); it != watches_.handles.end()) {
          WatchHandlePtr gone = std::move(it->second);
          watches_.handles.erase(it);
        }
        continue;
      }
      if (watches_.handles.contains(id)) continue;
      if (is_id_text(id)) start.emplace_back(id, agent);
    }
  }
  removed.clear();
  return start;
}

bool LiveSessions::adopt_watcher(const std::string& id, WatchHandlePtr handle) {
  WatchHandlePtr stopped;  // after the locks: the new handle that lost, or a finished one replaced
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    if (hub_running(table_, id)) {
      stopped = std::move(handle);
    } else {
      std::lock_guard reg(watches_.mu);
      auto it = watches_.handles.find(id);
      if (it == watches_.handles.end()) {
        watches_.handles.emplace(id, std::move(handle));
        taken = true;
      } else if (it->second->finished()) {
        stopped = std::exchange(it->second, std::move(handle));
        taken = true;
      } else {
        stopped = std::move(handle);
      }
    }
  }
  return taken;
}

void LiveSessions::unwatch(std::string_view id) { unwatch_session(watches_, id); }

Result<HubPtr, HubOpenError> LiveSessions::open_session_hub(std::string_view id,
                                                std::optional<TermSize> initial_size) {
  using Kind = HubOpenError::Kind;
  // Held through the whole creation: at most one hub per session.
  std::lock_guard lock(mu_);
  if (auto it = table_.find(id); it != table_.end() && !it->second->has_ended()) return it->second;

  // From now on the hub feeds the session's attention, even if opening fails.
  unwatch_session(watches_, id);

  if (!is_id_text(id)) return fail(HubOpenError{Kind::kUnsafeId, std::string(id)});
  auto command = ops_->embedded_attach_command(id);
  if (!command) {
    if (command.error().is<SessionEngineError::Unavailable>())
      return fail(HubOpenError{Kind::kUnavailable, {}});
    return fail(HubOpenError{Kind::kUnsafeId, std::string(id)});
  }

  TermSize size = initial_size && is_viewer_size(*initial_size) ? *initial_size : kDefaultSize;
  auto pair = open_pty(size.cols, size.rows);
  if (!pair) return fail(HubOpenError{Kind::kPty, pair.error()});

  SpawnOptions spawn;
  spawn.argv = command->argv;
  spawn.env = command->env;
  spawn.cwd = command->cwd;
  spawn.controlling_tty = pair->slave.get();
  auto child = spawn_process(spawn);
  if (!child) return fail(HubOpenError{Kind::kSpawn, child.error()});
  pair->slave.reset();
  // Whatever fails from here on must not leave the attach client behind.
  auto abandon_child = [pid = *child] {
    ::kill(pid, SIGKILL);
    (void)wait_exit_status(pid);
  };

  // Non-blocking, for every descriptor of it: typed input is written from
  // the event loop when it fits at once; the output thread waits in poll.
  const int master_flags = ::fcntl(pair->master.get(), F_GETFL);
  UniqueFd writer;
  if (master_flags >= 0 && ::fcntl(pair->master.get(), F_SETFL, master_flags | O_NONBLOCK) == 0)
    writer.reset(::fcntl(pair->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!writer) {
    std::string why = errno_text(errno);
    abandon_child();
    return fail(HubOpenError{Kind::kPty, why});
  }

  attention_note_output(*attention_, id);
  auto [require_active, latest] = ops_->latest_other_input(id, *child);
  (void)latest;

  auto hub = std::make_shared<SessionHub>();
  hub->id = std::string(id);
  hub->ops = ops_;
  hub->attention = attention_;
  hub->pty = std::make_shared<HubPty>();
  hub->pty->master = std::move(pair->master);
  hub->pty->writer = std::move(writer);
  hub->pty->child = *child;
  hub->size->require_active = require_active;
  hub->last_viewer_activity.store(now_unix_ms());

  std::weak_ptr<SessionHub> weak = hub;
  hub_thread_started();
  if (auto t = start_thread("size-yield", kHubThreadStack,
                            [weak, st = hub->size, wake = hub->wake, ended = hub->ended,
                             viewers = hub->viewers]() mutable {
                              // Moved in: the loop drops them as it returns.
                              size_yield_loop(std::move(weak), std::move(st), std::move(wake),
                                              std::move(ended), std::move(viewers));
                              hub_thread_ended();
                            })) {
    ::pthread_detach(*t);
  } else {
    hub_thread_ended();
  }
  // A size-yield thread that did start must end with a failed opening.
  auto abandon_hub = [&] {
    mark_ended(hub->ended, *hub->size, *hub->wake);
    abandon_child();
  };

  auto agent = ops_->live_session_agent(id);

  {
    std::lock_guard pty_lock(hub->pty->mu);
    UniqueFd reader(::fcntl(hub->pty->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) {
      std::string why = errno_text(errno);
      abandon_hub();
      return fail(HubOpenError{Kind::kPty, why});
    }
    auto ctx = std::make_shared<PumpContext>(PumpContext{
        hub->id, std::move(agent), std::move(reader), ops_, attention_, hub->backlog,
        hub->viewers, hub->size, hub->wake, hub->ended, weak, *child});
    hub_thread_started();
    auto t = start_thread({}, kHubThreadStack, [ctx]() mutable {
      hub_pump(*ctx);
      ctx.reset();
      hub_thread_ended();
    });
    if (!t) {
      hub_thread_ended();
      abandon_hub();
      return fail(HubOpenError{Kind::kSpawn, "could not start the output thread: " +
                                                 errno_text(t.error())});
    }
    ::pthread_detach(*t);
  }

  HubPtr replaced = std::move(table_[std::string(id)]);
  table_[std::string(id)] = hub;
  return hub;
}

// ---- viewers ----

std::uint64_t hub_take_viewer_number(SessionHub& hub) { return hub.next_viewer.fetch_add(1); }

void hub_join_viewer(SessionHub& hub, std::uint64_t viewer, ViewerQueue::Sender queue,
                     std::optional<TermSize> requested, bool replay) {
  std::uint64_t act = take_activity(hub);
  std::optional<TermSize> size = requested && is_viewer_size(*requested) ? requested : std::nullopt;
  std::lock_guard backlog_lock(hub.backlog->mu);
  if (replay) {
    if (auto text = replay_filter(hub.backlog->to_vec(), hub.backlog->truncated(),
                                  hub.backlog->modes()))
      (void)queue.try_send(ServerReplay{std::move(*text)});
  }
  std::lock_guard lock(hub.viewers->mu);
  hub.viewers->map[viewer] = HubViewer{std::move(queue), act, size, size.has_value()};
}

void hub_add_viewer(SessionHub& hub, std::uint64_t viewer, ViewerQueue::Sender queue,
                    std::optional<TermSize> requested) {
  hub_join_viewer(hub, viewer, std::move(queue), requested, false);
  hub_size_for_viewer(hub, viewer);
}

void hub_size_for_viewer(SessionHub& hub, std::uint64_t viewer) {
  auto r = apply_hub_size(hub);
  // Waits for a sizing decision in progress before waking the thread.
  { std::lock_guard lock(hub.size->mu); }
  hub.wake->notify_all();
  announce_host_size(hub, viewer, r);
}

void hub_remove_viewer(SessionHub& hub, std::uint64_t viewer) {
  {
    std::lock_guard lock(hub.viewers->mu);
    hub.viewers->map.erase(viewer);
  }
  (void)apply_hub_size(hub);
}

namespace {

// The size of the viewer that sizes the session now, if any; the caller
// holds the size state's lock.
std::optional<TermSize> sizing_viewer_size(SessionHub& hub, const HubSizeState& st) {
  std::optional<TermSize> found;
  std::lock_guard vl(hub.viewers->mu);
  std::uint64_t best = 0;
  for (const auto& [n, v] : hub.viewers->map) {
    if (!v.size || v.last_activity <= st.since) continue;
    if (st.require_active && !v.active) continue;
    if (!found || v.last_activity > best) {
      best = v.last_activity;
      found = v.size;
    }
  }
  return found;
}

void mark_viewer_input(SessionHub& hub, std::uint64_t viewer) {
  std::uint64_t act = take_activity(hub);
  std::lock_guard lock(hub.viewers->mu);
  if (auto it = hub.viewers->map.find(viewer); it != hub.viewers->map.end()) {
    it->second.last_activity = act;
    it->second.active = true;
  }
}

}  // namespace

void hub_note_input(SessionHub& hub, std::uint64_t viewer) {
  mark_viewer_input(hub, viewer);
  if (auto r = apply_hub_size(hub)) announce_host_size(hub, std::nullopt, r);
}

void hub_viewer_resize(SessionHub& hub, std::uint64_t viewer, std::uint16_t cols,
                       std::uint16_t rows) {
  if (!is_viewer_size({cols, rows})) return;
  std::uint64_t act = take_activity(hub);
  {
    std::lock_guard lock(hub.viewers->mu);
    if (auto it = hub.viewers->map.find(viewer); it != hub.viewers->map.end()) {
      it->second.size = TermSize{cols, rows};
      it->second.last_activity = act;
    }
  }
  auto r = apply_hub_size(hub);
  announce_host_size(hub, std::nullopt, r);
}

std::size_t hub_subscriber_count(SessionHub& hub) {
  std::lock_guard lock(hub.viewers->mu);
  return hub.viewers->map.size();
}

// ---- input ----

namespace {

// All of it, waiting for room; the caller holds the pty's lock. The writer
// is unbuffered: a complete write is already flushed.
Status write_waiting(int fd, std::string_view bytes) {
  if (!write_all_waiting(fd, bytes)) return fail(errno_text(errno));
  return {};
}

}  // namespace

Status hub_write_input(SessionHub& hub, std::string_view bytes) {
  HubPty& pty = *hub.pty;
  std::unique_lock lock(pty.mu);
  pty.rest_written.wait(lock, [&] { return !pty.rest_pending; });
  return write_waiting(pty.writer.get(), bytes);
}

Status hub_write_input_rest(SessionHub& hub, std::string_view rest) {
  HubPty& pty = *hub.pty;
  std::unique_lock lock(pty.mu);
  Status written = write_waiting(pty.writer.get(), rest);
  pty.rest_pending = false;
  pty.rest_written.notify_all();
  return written;
}

std::optional<std::size_t> hub_try_write_input(SessionHub& hub, std::string_view bytes) {
  HubPty& pty = *hub.pty;
  std::unique_lock lock(pty.mu, std::try_to_lock);
  if (!lock.owns_lock() || pty.rest_pending) return std::nullopt;
  ssize_t n = write_now(pty.writer.get(), bytes);
  const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (written < bytes.size()) pty.rest_pending = true;
  return written;
}

// ---- sizing ----

void close_hub_size_pin(SessionHub& hub) {
  HubSizeState& st = *hub.size;
  std::lock_guard lock(st.mu);
  if (st.pinned) hub.ops->release_size_pin(hub.id);
  st.pinned = false;
  st.applied.reset();
  st.closed = true;
  hub.wake->notify_all();
}

void close_all_hub_size_pins(LiveSessions& live) {
  for (const HubPtr& hub : live.hubs()) close_hub_size_pin(*hub);
}

bool hub_note_input_settled(SessionHub& hub, std::uint64_t viewer) {
  mark_viewer_input(hub, viewer);
  HubSizeState& st = *hub.size;
  std::unique_lock lock(st.mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (st.closed) return true;
  // The cases in which apply_hub_size changes nothing.
  if (auto found = sizing_viewer_size(hub, st)) return st.pinned && st.applied == found;
  return !st.pinned;
}

std::optional<TermSize> apply_hub_size(SessionHub& hub) {
  HubSizeState& st = *hub.size;
  std::lock_guard lock(st.mu);
  if (st.closed) return std::nullopt;
  std::optional<TermSize> found = sizing_viewer_size(hub, st);
  if (found) {
    if (!st.pinned) {
      hub.ops->pin_session_size(hub.id);
      st.pinned = true;
      hub.wake->notify_all();
    }
    if (st.applied == found) return std::nullopt;
    // The program redraws at the new size; prompt detection looks again.
    attention_note_output(*hub.attention, hub.id);
    {
      std::lock_guard pl(hub.pty->mu);
      (void)set_pty_size(hub.pty->master.get(), found->cols, found->rows);
    }
    hub.ops->resize_pinned_session(hub.id, found->cols, found->rows);
    st.applied = found;
    return found;
  }
  if (st.pinned) {
    attention_note_output(*hub.attention, hub.id);
    hub.ops->release_size_pin(hub.id);
    st.pinned = false;
    st.applied.reset();
  }
  return std::nullopt;
}

void announce_hub_size(SessionHub& hub, TermSize size, std::optional<std::uint64_t> target) {
  bool changed;
  {
    std::lock_guard lock(hub.announced_mu);
    changed = hub.last_announced != size;
    hub.last_announced = size;
  }
  ServerMessage m = ServerSize{size.cols, size.rows};
  std::lock_guard lock(hub.viewers->mu);
  if (changed) {
    for (auto& [n, v] : hub.viewers->map) (void)v.queue.try_send(m);
  } else if (target) {
    if (auto it = hub.viewers->map.find(*target); it != hub.viewers->map.end())
      (void)it->second.queue.try_send(m);
  }
}

void announce_host_size(SessionHub& hub, std::optional<std::uint64_t> target,
                        std::optional<TermSize> applied) {
  if (!applied) {
    if (auto s = hub.ops->session_size(hub.id)) announce_hub_size(hub, *s, target);
    return;
  }
  auto start = SteadyClock::now();
  for (;;) {
    auto s = hub.ops->session_size(hub.id);
    bool late = SteadyClock::now() - start >= kHostSizeWait;
    if (s && (*s == *applied || late)) {
      announce_hub_size(hub, *s, target);
      return;
    }
    if (!s && late) return;
    std::this_thread::sleep_for(kHostSizeStep);
  }
}

bool end_live_hubs(LiveSessions& live, std::chrono::milliseconds limit) {
  for (const HubPtr& hub : live.hubs()) {
    // An ended hub's pump reaps its program: that id may be gone already.
    if (hub->has_ended()) continue;
    const pid_t child = hub_child(*hub);
    // The whole group: a program's own children also hold the terminal open.
    if (child > 0) (void)::kill(-child, SIGKILL);
  }
  return wait_for_hub_pumps(limit);
}

bool wait_for_hub_pumps(std::chrono::milliseconds limit) {
  auto& c = hub_thread_count();
  std::unique_lock lock(c.mu);
  return c.done.wait_for(lock, limit, [&] { return c.running == 0; });
}

}  // namespace quarlo
