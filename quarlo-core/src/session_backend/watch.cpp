#include "session_backend/watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "attention/attention.h"
#include "attention/text_clean.h"
#include "foundation/home.h"
#include "lib/fd_poller.h"
#include "lib/log.h"
#include "lib/thread.h"
#include "lib/utf8.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_host/watcher_wakeup.h"
#include "usage/stats.h"

namespace quarlo {
namespace {

constexpr std::string_view kOutputLine = "%output ";
constexpr std::string_view kExitLine = "%exit";
constexpr std::string_view kSessionsChangedLine = "%sessions-changed";
// Lines shorter than this carry nothing the reader knows.
constexpr std::size_t kShortestLine = 5;
constexpr std::size_t kLoopThreadStack = 1024 * 1024;
constexpr std::chrono::milliseconds kAttachPollMax{4};

bool is_octal(char c, char highest) { return c >= '0' && c <= highest; }

// A watcher streams only what the program prints after it has attached:
// the screen is taken as the seed once it has, so nothing printed in
// between is missed by both. No wait when the host cannot be asked.
void wait_until_attached(std::string_view id, pid_t pid) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + kWatchAttachWait;
  // Short pauses: a session's start waits on this (the watcher attaches in
  // a few milliseconds), and each ask is one local connection.
  for (auto pause = 1ms;; pause = std::min(pause * 2, kAttachPollMax)) {
    auto attached = session_has_client(id, pid);
    if (!attached || *attached || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

std::string decode_watch_data(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\\' && i + 3 < data.size() && is_octal(data[i + 1], '3') &&
        is_octal(data[i + 2], '7') && is_octal(data[i + 3], '7')) {
      out += static_cast<char>((data[i + 1] - '0') << 6 | (data[i + 2] - '0') << 3 |
                               (data[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += data[i];
  }
  return out;
}

WatchLineReader::WatchLineReader(std::string id, std::optional<std::string> agent,
                                 std::shared_ptr<AttentionStore> store)
    : id_(std::move(id)), agent_(std::move(agent)), store_(std::move(store)) {}

WatchLineReader::Action WatchLineReader::take_line(std::string_view line) {
  if (line.size() < kShortestLine) return Action::kNone;
  if (line.starts_with(kExitLine)) return Action::kEnd;
  if (line.starts_with(kSessionsChangedLine)) return Action::kWake;
  if (line.size() <= kOutputLine.size() || !line.starts_with(kOutputLine)) return Action::kNone;
  // After the prefix: a pane token (unused), one space, the data.
  const std::size_t space = line.find(' ', kOutputLine.size());
  if (space == std::string_view::npos) return Action::kNone;
  std::string_view data = line.substr(space + 1);
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.remove_suffix(1);
  const std::string text = take_output_text(carry_, decode_watch_data(data));
  if (!text.empty()) attention_feed_output(*store_, id_, agent_, text);
  return Action::kNone;
}

WatchOutputFollower::WatchOutputFollower(std::string id, std::optional<std::string> agent,
                                         std::shared_ptr<AttentionStore> store,
                                         std::shared_ptr<WatchChild> child,
                                         std::shared_ptr<std::atomic<bool>> finished,
                                         std::shared_ptr<std::atomic<bool>> stop)
    : id_(id),
      store_(store),
      child_(std::move(child)),
      finished_(std::move(finished)),
      stop_(std::move(stop)),
      reader_(std::move(id), std::move(agent), std::move(store)) {}

bool WatchOutputFollower::take(std::string_view got) {
  while (!got.empty()) {
    const std::size_t lf = got.find('\n');
    const std::size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
    line_.append(got.substr(0, take));
    got.remove_prefix(take);
    if (lf == std::string_view::npos) break;
    const auto action = reader_.take_line(line_);
    line_.clear();
    if (action == WatchLineReader::Action::kEnd) {
      ended_ = true;
      return false;
    }
    if (action == WatchLineReader::Action::kWake) watcher_wakeup().notify();
  }
  return true;
}

void WatchOutputFollower::end() {
  // The last line before the end may lack its line feed.
  if (!ended_ && !line_.empty()) (void)reader_.take_line(line_);
  line_.clear();
  kill_watch_child(*child_);
  const bool on_its_own = !stop_->load();
  if (on_its_own) {
    // The child ended on its own: a session that is gone is an exit, and
    // the next scan replaces the watcher.
    auto alive = session_alive(id_);
    if (alive.ok() && !*alive) {
      attention_session_exited(*store_, id_);
      note_session_exited(id_, now_iso8601());
    }
  }
  // Last: whoever waits for `finished` (the shutdown) may then tear down
  // what the exit above still used.
  finished_->store(true);
  if (on_its_own) watcher_wakeup().notify();
}

void read_watch_output(std::string id, std::optional<std::string> agent,
                       std::shared_ptr<AttentionStore> store, std::shared_ptr<WatchChild> child,
                       std::shared_ptr<std::atomic<bool>> finished,
                       std::shared_ptr<std::atomic<bool>> stop, UniqueFd output) {
  WatchOutputFollower follower(std::move(id), std::move(agent), std::move(store), std::move(child),
                               std::move(finished), std::move(stop));
  std::vector<char> buf(kWatchReadSize);
  for (;;) {
    ssize_t n = ::read(output.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the reader as the end of the output does.
    if (n <= 0) break;
    if (!follower.take(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  output.reset();
  follower.end();
}

bool follow_watch_output(std::shared_ptr<WatchOutputFollower> follower, UniqueFd output,
                         std::function<void()> done) {
  const int fd = output.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  auto held = std::make_shared<UniqueFd>(std::move(output));
  auto ending = [follower, done] {
    follower->end();
    done();
  };
  return shared_fd_poller().add(fd, [follower, held, ending]() mutable {
    char buf[kWatchReadSize];
    const ssize_t n = ::read(held->get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // A read error ends the reader as the end of the output does.
    if (n > 0 && follower->take(std::string_view(buf, static_cast<std::size_t>(n)))) return true;
    // An end on its own asks the host whether the session is gone, which
    // may wait on it: off the poller, unless no thread can be had.
    if (follower->stopped()) {
      ending();
      return false;
    }
    try {
      std::thread(ending).detach();
    } catch (const std::system_error&) {
      ending();
    }
    return false;
  });
}

std::vector<std::string> start_session_watchers(AppState& state, const WatchStartList& sessions) {
  std::vector<std::string> started;
  if (!state.attention || !state.live_sessions) return started;
  for (const auto& [id, agent_name] : sessions) {
    auto spawned = spawn_session_watcher(id);
    if (!spawned) continue;
    auto child = std::make_shared<WatchChild>();
    child->pid = spawned->pid;
    if (!spawned->io) {
      kill_watch_child(*child);
      continue;
    }
    const std::optional<std::string> agent =
        agent_name.empty() ? std::nullopt : std::optional<std::string>(agent_name);
    wait_until_attached(id, spawned->pid);
    AttentionStore& store = *state.attention;
    attention_note_output(store, id);
    // Seed the record from the screen as it is now; a failed capture
    // seeds nothing and the watcher starts all the same.
    if (auto text = capture_session_text(id); text && !trim_space(*text).empty()) {
      attention_feed_output(store, id, agent, *text);
      auto size = session_size(id);
      std::lock_guard lock(store.records_mu);
      AttentionRecord& r = store.records[id];
      if (!r.done_baseline) {
        r.done_baseline = normalize_screen_text(*text);
        r.size = size;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    register_watch_child(child);
    // Counted by the registry until the reader has let go of everything,
    // even after its handle is removed (the registry waits for it).
    auto readers = state.live_sessions->watch_registry().readers;
    readers->fetch_add(1);
    auto follower = std::make_shared<WatchOutputFollower>(id, agent, state.attention, child,
                                                          finished, stop);
    if (!follow_watch_output(std::move(follower), std::move(spawned->io),
                             [readers] { readers->fetch_sub(1); })) {
      readers->fetch_sub(1);
      // Not followed: this child goes, the next scan tries again.
      kill_watch_child(*child);
      break;
    }
    auto handle = std::make_shared<WatchHandle>(child, finished, stop, state.now());
    if (state.live_sessions->adopt_watcher(id, std::move(handle))) started.push_back(id);
  }
  return started;
}

void watch_new_session(AppState& state, std::string_view id, std::string_view agent) {
  if (!state.live_sessions) return;
  auto start = state.live_sessions->claim_new_watch(id, agent);
  (void)start_session_watchers(state, start);
}

std::vector<std::string> scan_session_watchers(AppState& state) {
  if (!state.live_sessions) return {};
  watch_run_dirs();
  auto list = list_native_sessions();
  const bool complete = list && list->unreachable == 0;
  if (complete) state.session_count.store(state.now(), list->sessions.size());
  WatchStartList candidates;
  if (list)
    for (const auto& s : list->sessions)
      if (s.agent) candidates.emplace_back(s.id, *s.agent);
  auto start = state.live_sessions->choose_watchers(candidates, complete, state.now());
  return start_session_watchers(state, start);
}

void run_watcher_loop(WatchLoopEnv& env) {
  using Woken = WatchLoopEnv::Woken;
  env.scan();
  std::optional<MonoTime> recheck;
  for (;;) {
    MonoTime next = env.now() + (env.live_watchers() > 0 ? kWatchPollBusy : kWatchPollIdle);
    if (recheck && *recheck < next) next = *recheck;
    switch (env.wait_until(next)) {
      case Woken::kTimer:
        if (recheck && *recheck <= env.now()) recheck.reset();
        env.scan();
        break;
      case Woken::kWake:
        // A burst of changes settles before the scan; the re-check catches
        // a host that was still starting.
        env.sleep_for(kWatchWakeDelay);
        recheck = env.now() + kWatchRecheck;
        env.scan();
        break;
      case Woken::kShutdown:
        env.stop_all();
        return;
    }
  }
}

namespace {

class DaemonWatchLoop final : public WatchLoopEnv {
 public:
  explicit DaemonWatchLoop(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  MonoTime now() override { return state_->now(); }
  Woken wait_until(MonoTime deadline) override {
    if (state_->shutdown.is_set()) return Woken::kShutdown;
    const bool woken = watcher_wakeup().wait_until(deadline);
    if (state_->shutdown.is_set()) return Woken::kShutdown;
    return woken ? Woken::kWake : Woken::kTimer;
  }
  void sleep_for(std::chrono::milliseconds d) override { (void)state_->shutdown.wait_for(d); }
  void scan() override { (void)scan_session_watchers(*state_); }
  std::size_t live_watchers() override {
    return state_->watches ? count_live_watchers(*state_->watches) : 0;
  }
  void stop_all() override {
    if (state_->watches) stop_all_watchers(*state_->watches);
  }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace

std::shared_future<void> start_watcher_loop(const std::shared_ptr<AppState>& state) {
  // The stop wakes the loop's wait.
  (void)state->shutdown.on_set([] { watcher_wakeup().notify(); });
  auto t = start_awaitable_thread("watch-loop", kLoopThreadStack, [state] {
    DaemonWatchLoop env(state);
    run_watcher_loop(env);
  });
  if (!t) {
    log_err("quarlo: could not start the session watcher: " + errno_text(t.error()));
    return ready_future();
  }
  return *t;
}

}  // namespace quarlo
