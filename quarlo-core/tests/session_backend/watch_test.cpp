// The session watchers: the reader of a watch child's lines, the loop's
// timing with a clock the test moves, scans over real session hosts in this
// process, and a real daemon's watch children seen in /proc.
#include "session_backend/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "attention/attention.h"
#include "attention/text_clean.h"
#include "auth/request_auth.h"
#include "daemon/server.h"
#include "lib/files.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"
#include "session_host/client.h"
#include "session_host/watcher_wakeup.h"
#include "support/daemon_process.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/session_hosts.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

std::string tail_of(AttentionStore& s, std::string_view id) {
  std::lock_guard lock(s.records_mu);
  auto it = s.records.find(id);
  return it == s.records.end() ? "(none)" : it->second.tail;
}

// ---- the reader ----

TEST(WatchReader, DecodesOctalEscapesOnlyInsideTheData) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\134b\\012", "a\\b\n"},
      {"\\8", "\\8"},
      {"\\400", "\\400"},      // the first digit is at most 3
      {"\\377", "\xff"},
      {"\\000x", std::string("\0x", 2)},
      {"ab\\12", "ab\\12"},    // a backslash among the last three bytes
      {"ab\\1", "ab\\1"},
      {"\\", "\\"},
      {"\\\\134", "\\\\"},     // a lone backslash, then an escaped one
      {"\u00e9\\033[m", "\u00e9\x1b[m"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(decode_watch_data(data), want) << data;
}

TEST(WatchReader, LinesTable) {
  auto store = std::make_shared<AttentionStore>();
  WatchLineReader r("s1", std::string("fake"), store);
  using A = WatchLineReader::Action;
  EXPECT_EQ(r.take_line("%output %0 a\\134b\\012\n"), A::kNone);
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\n");
  // No space after the pane token: ignored.
  EXPECT_EQ(r.take_line("%output %0zzz\n"), A::kNone);
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\n");
  // Short lines and unknown lines are ignored; "%exi" is not "%exit".
  for (const char* line : {"%ex\n", "%exi", "", "%output\n", "%output \n", "hello world\n"})
    EXPECT_EQ(r.take_line(line), A::kNone) << line;
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\n");
  EXPECT_EQ(r.take_line("%sessions-changed\n"), A::kWake);
  EXPECT_EQ(r.take_line("%exit\n"), A::kEnd);
  EXPECT_EQ(r.take_line("%exit"), A::kEnd);
  // CR and LF at the end of the data are not data; the last line may lack its LF.
  EXPECT_EQ(r.take_line("%output %0 x\r\r\n"), A::kNone);
  EXPECT_EQ(r.take_line("%output %0 y"), A::kNone);
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\nxy");
  // A character cut between two lines arrives whole with the second.
  EXPECT_EQ(r.take_line("%output %0 \xe2\x82\n"), A::kNone);
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\nxy");
  EXPECT_EQ(r.take_line("%output %0 \xac!\n"), A::kNone);
  EXPECT_EQ(tail_of(*store, "s1"), "a\\b\nxy\u20ac!");
}

// The reader thread on a pipe, with a long-running stand-in for the child.
struct ReaderRun {
  std::shared_ptr<AttentionStore> store = std::make_shared<AttentionStore>();
  std::shared_ptr<WatchChild> child = std::make_shared<WatchChild>();
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  UniqueFd writer;
  std::thread thread;

  explicit ReaderRun(std::string id) {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "1000"};
    o.stdin_fd = kDevNull;
    auto pid = spawn_process(o);
    EXPECT_TRUE(pid);
    child->pid = pid ? *pid : -1;
    auto p = make_pipe();
    EXPECT_TRUE(p);
    writer = std::move(p->write);
    thread = std::thread(read_watch_output, id, std::string("fake"), store, child, finished, stop,
                         std::move(p->read));
  }
  // The reader ends at the end of its input, so a test that returns early
  // still joins it.
  ~ReaderRun() {
    writer.reset();
    if (thread.joinable()) thread.join();
  }
  void write(std::string_view s) { ASSERT_TRUE(write_all(writer.get(), s.data(), s.size())); }
  std::size_t events() {
    std::lock_guard lock(store->events_mu);
    return store->events.size();
  }
};

TEST(WatchReader, AChildEndingOnItsOwnQueuesTheExitOfAGoneSession) {
  test::TempHome home;
  (void)watcher_wakeup().wait_for(0ms);
  ReaderRun run("gone-session");
  // Lines may arrive cut anywhere.
  run.write("%output %0 hel");
  run.write("lo\\012\n%sessions-");
  run.write("changed\n");
  run.write("%exit\n%output %0 after the end\n");
  run.thread.join();
  EXPECT_TRUE(run.finished->load());
  EXPECT_TRUE(run.child->status);  // killed and reaped
  EXPECT_EQ(run.events(), 1u);
  EXPECT_TRUE(watcher_wakeup().wait_for(0ms));
  // The record went with the exit; the output after "%exit" was not read.
  EXPECT_EQ(tail_of(*run.store, "gone-session"), "(none)");
  std::lock_guard lock(run.store->events_mu);
  EXPECT_EQ(run.store->events[0].title, "gone-session exited");
}

TEST(WatchReader, AWatcherTheDaemonStoppedQueuesNothingAndWakesNoOne) {
  test::TempHome home;
  ReaderRun run("gone-too");
  run.write("%output %0 text\n");
  (void)watcher_wakeup().wait_for(0ms);
  run.stop->store(true);
  run.writer.reset();  // the end of the output, as after the kill
  run.thread.join();
  EXPECT_TRUE(run.finished->load());
  EXPECT_TRUE(run.child->status);
  EXPECT_EQ(run.events(), 0u);
  EXPECT_FALSE(watcher_wakeup().wait_for(0ms));
  EXPECT_EQ(tail_of(*run.store, "gone-too"), "text");
}

// ---- the loop's timing ----

class FakeLoop final : public WatchLoopEnv {
 public:
  explicit FakeLoop(test::FakeTime& t) : time_(t) {}
  MonoTime now() override { return time_.mono(); }
  Woken wait_until(MonoTime deadline) override {
    if (scans.size() >= stop_after) return Woken::kShutdown;
    if (wake.wait_for(0ms)) return Woken::kWake;
    if (deadline > time_.mono()) time_.advance(deadline - time_.mono());
    return Woken::kTimer;
  }
  void sleep_for(std::chrono::milliseconds d) override { time_.advance(d); }
  void scan() override {
    scans.push_back(time_.mono());
    if (on_scan) on_scan(scans.size());
  }
  std::size_t live_watchers() override { return live; }
  void stop_all() override { stopped = true; }

  test::FakeTime& time_;
  Wakeup wake;
  std::vector<MonoTime> scans;
  std::function<void(std::size_t)> on_scan;
  std::size_t stop_after = 5;
  std::size_t live = 0;
  bool stopped = false;
};

std::vector<double> seconds_since(const std::vector<MonoTime>& times, MonoTime t0) {
  std::vector<double> out;
  for (auto t : times) out.push_back(std::chrono::duration<double>(t - t0).count());
  return out;
}

TEST(WatcherLoop, TwoWakesDuringAScanGiveOnePairOfScans) {
  test::FakeTime time;
  FakeLoop loop(time);
  const MonoTime t0 = time.mono();
  loop.on_scan = [&](std::size_t n) {
    if (n == 1) {
      loop.wake.notify();
      loop.wake.notify();
    }
  };
  run_watcher_loop(loop);
  // At once; 500 ms after the wake; the re-check 3 s later; then every 5 s.
  EXPECT_EQ(seconds_since(loop.scans, t0), (std::vector<double>{0, 0.5, 3.5, 8.5, 13.5}));
  EXPECT_TRUE(loop.stopped);
}

TEST(WatcherLoop, LiveWatchersSlowThePollAndAPendingRecheckComesFirst) {
  test::FakeTime time;
  FakeLoop loop(time);
  loop.live = 1;
  const MonoTime t0 = time.mono();
  loop.on_scan = [&](std::size_t n) {
    if (n == 2) loop.wake.notify();
  };
  run_watcher_loop(loop);
  EXPECT_EQ(seconds_since(loop.scans, t0), (std::vector<double>{0, 30, 30.5, 33.5, 63.5}));
}

// ---- scans over real session hosts ----

// An agent that says it is ready and ends at the first line it reads.
constexpr const char* kFakeAgent = "echo ready\nread line\necho bye\n";

class WatchWithHosts : public test::SessionHosts {
 protected:
  WatchWithHosts()
      : SessionHosts({{"fake", kFakeAgent}, {"quiet", "exec sleep 1000\n"}}, true) {}
  ~WatchWithHosts() override { stop_all_watchers(*state_->watches); }

  // A session host without an agent, started as the daemon starts one.
  void start_plain(const std::string& id) {
    SpawnRequest r;
    r.id = id;
    r.cwd = home_.path();
    r.command = "sleep 1000";
    auto launched = launch_session_host(r);
    ASSERT_TRUE(launched) << launched.error().text();
  }
  bool watched(const std::string& id) {
    std::lock_guard lock(state_->watches->mu);
    return state_->watches->handles.contains(id);
  }
  WatchHandlePtr handle(const std::string& id) {
    std::lock_guard lock(state_->watches->mu);
    auto it = state_->watches->handles.find(id);
    return it == state_->watches->handles.end() ? nullptr : it->second;
  }
  bool screen_shows(const std::string& id, std::string_view text) {
    auto t = capture_session_text(id);
    return t && t->find(text) != std::string::npos;
  }
};

// The words of a process's command line.
// A file of /proc, empty when the process went away meanwhile.
std::string proc_text(const std::filesystem::path& path) {
  auto r = read_file(path.string());
  return r && *r ? **r : std::string();
}

std::vector<std::string> argv_of(const std::filesystem::path& proc) {
  const std::string all = proc_text(proc / "cmdline");
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < all.size();) {
    auto nul = all.find('\0', at);
    argv.push_back(all.substr(at, nul - at));
    at = nul == std::string::npos ? all.size() : nul + 1;
  }
  return argv;
}

// (state, parent) of a process from its stat line; the name may hold
// spaces, so it is read after the last ")".
std::pair<char, pid_t> state_of(const std::filesystem::path& proc) {
  std::string line = proc_text(proc / "stat");
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return {0, 0};
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

// Processes whose command line is `quarlo <word> <id> ...`, with their
// parent, not counting zombies.
std::vector<std::pair<pid_t, pid_t>> quarlo_processes(std::string_view word, const std::string& id) {
  std::vector<std::pair<pid_t, pid_t>> found;
  std::error_code ec;
  // Processes come and go while the folder is read: errors end the walk
  // early rather than throw.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto argv = argv_of(e.path());
    if (argv.size() < 3 || argv[1] != word || argv[2] != id) continue;
    auto [state, ppid] = state_of(e.path());
    if (state != 'Z' && state != 0) found.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
  }
  return found;
}

// Watch children of `parent` for a session.
std::vector<pid_t> watch_children_of(pid_t parent, const std::string& id) {
  std::vector<pid_t> out;
  for (auto [pid, ppid] : quarlo_processes("session-host-watch", id))
    if (ppid == parent) out.push_back(pid);
  return out;
}

// The session host of `id` whose HOME is `home` (other tests may run hosts
// of the same id at the same time).
pid_t live_host_pid(const std::string& id, const std::string& home) {
  std::vector<pid_t> mine;
  for (auto [pid, ppid] : quarlo_processes("session-host", id)) {
    const std::string all = proc_text("/proc/" + std::to_string(pid) + "/environ");
    const std::string nul(1, '\0');
    if ((nul + all).find(nul + "HOME=" + home + nul) != std::string::npos)
      mine.push_back(pid);
  }
  return mine.size() == 1 ? mine[0] : -1;
}

TEST_F(WatchWithHosts, AgentSessionsAreWatchedAtOnceOthersNever) {
  start("a1", "fake");
  // Watched as soon as it was created, before any scan.
  ASSERT_TRUE(watched("a1"));
  EXPECT_EQ(watch_children_of(::getpid(), "a1").size(), 1u);
  start_plain("p1");
  auto started = scan_session_watchers(*state_);
  EXPECT_TRUE(started.empty());  // a1 has its watcher, p1 no agent
  EXPECT_FALSE(watched("p1"));
  EXPECT_TRUE(watch_children_of(::getpid(), "p1").empty());
  EXPECT_EQ(watch_children_of(::getpid(), "a1").size(), 1u);
  // A complete scan counted every listed session, agent or not.
  auto count = state_->session_count.read();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, 2u);
  // An unsafe id is never chosen.
  auto chosen = state_->live_sessions->choose_watchers({{"bad id", "fake"}, {"ok-id_2", "fake"}},
                                                       true, time_.mono());
  EXPECT_EQ(chosen, (LiveSessions::WatchStarts{{"ok-id_2", "fake"}}));
  // Ending the session removes its watcher and its child.
  auto h = handle("a1");
  ASSERT_TRUE(h);
  h.reset();
  state_->live_sessions->unwatch("a1");
  EXPECT_FALSE(watched("a1"));
  EXPECT_TRUE(watch_children_of(::getpid(), "a1").empty());
}

TEST_F(WatchWithHosts, UnlistedWatchersGoAfterFourWholeSecondsOfCompleteListings) {
  start_plain("p2");
  SpawnOptions o;
  o.argv = {"/bin/sleep", "1000"};
  o.stdin_fd = kDevNull;
  auto pid = spawn_process(o);
  ASSERT_TRUE(pid);
  auto child = std::make_shared<WatchChild>();
  child->pid = *pid;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state_->watches->mu);
    state_->watches->handles["ghost"] = std::make_shared<WatchHandle>(
        child, std::make_shared<std::atomic<bool>>(false), stop, time_.mono());
  }
  time_.advance(4900ms);
  (void)scan_session_watchers(*state_);
  EXPECT_TRUE(watched("ghost"));  // 4 whole seconds

  // While a host does not answer, nobody is removed for being absent and
  // the session count is left alone.
  start_plain("p3");
  auto host = live_host_pid("p3", home_.path());
  ASSERT_GT(host, 0);
  state_->session_count.clear();
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  time_.advance(10s);
  (void)scan_session_watchers(*state_);
  ASSERT_EQ(::kill(host, SIGCONT), 0);
  EXPECT_TRUE(watched("ghost"));
  EXPECT_FALSE(state_->session_count.read());
  EXPECT_FALSE(child->status);

  (void)scan_session_watchers(*state_);
  EXPECT_FALSE(watched("ghost"));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(child->status);
  ASSERT_TRUE(state_->session_count.read());
  EXPECT_EQ(state_->session_count.read()->count, 2u);
}

TEST_F(WatchWithHosts, AHubTakesOverAndAfterItEndsTheNextScanWatchesAgain) {
  start("a3", "fake");
  ASSERT_TRUE(watched("a3"));
  auto first = watch_children_of(::getpid(), "a3");
  ASSERT_EQ(first.size(), 1u);
  auto hub = state_->live_sessions->open_session_hub("a3", std::nullopt);
  ASSERT_TRUE(hub) << hub.error().text();
  track(*hub);
  EXPECT_FALSE(watched("a3"));
  EXPECT_TRUE(watch_children_of(::getpid(), "a3").empty());
  // A scan leaves a viewed session alone.
  EXPECT_TRUE(scan_session_watchers(*state_).empty());
  EXPECT_FALSE(watched("a3"));

  // The hub's output ends with its attach client.
  pid_t attach;
  {
    std::lock_guard lock((*hub)->pty->mu);
    attach = (*hub)->pty->child;
  }
  ASSERT_EQ(::kill(attach, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return (*hub)->has_ended(); }));
  EXPECT_EQ(scan_session_watchers(*state_), std::vector<std::string>{"a3"});
  EXPECT_TRUE(watched("a3"));
  EXPECT_EQ(watch_children_of(::getpid(), "a3").size(), 1u);
}

TEST_F(WatchWithHosts, ANewWatcherSeedsTheRecordFromTheScreen) {
  start("a4", "fake");
  ASSERT_TRUE(test::wait_until([&] { return screen_shows("a4", "ready"); }));
  state_->live_sessions->unwatch("a4");
  {
    std::lock_guard lock(state_->attention->records_mu);
    state_->attention->records.clear();
  }
  EXPECT_EQ(start_session_watchers(*state_, {{"a4", "fake"}}), std::vector<std::string>{"a4"});
  auto screen = capture_session_text("a4");
  ASSERT_TRUE(screen);
  {
    std::lock_guard lock(state_->attention->records_mu);
    const auto& r = state_->attention->records.at("a4");
    EXPECT_NE(r.tail.find("ready"), std::string::npos);
    EXPECT_EQ(r.done_baseline, normalize_screen_text(*screen));
    EXPECT_EQ(r.size, session_size("a4"));
    EXPECT_EQ(r.agent, "fake");
    EXPECT_TRUE(r.ignore_output_until);  // the redraw warning came first
  }

  // A blank screen seeds nothing; the watcher starts all the same.
  start("q1", "quiet");
  state_->live_sessions->unwatch("q1");
  {
    std::lock_guard lock(state_->attention->records_mu);
    state_->attention->records.erase("q1");
  }
  ASSERT_TRUE(capture_session_text("q1"));
  EXPECT_EQ(start_session_watchers(*state_, {{"q1", "quiet"}}), std::vector<std::string>{"q1"});
  std::lock_guard lock(state_->attention->records_mu);
  const auto& q = state_->attention->records.at("q1");
  // (The watcher's own first repaint may have added blank lines since.)
  EXPECT_TRUE(trim_space(q.tail).empty()) << q.tail;
  EXPECT_FALSE(q.done_baseline);
}

// The watcher streams only what comes after its attach: the seed is taken
// once it has attached, so a prompt printed in between is never missed.
TEST_F(WatchWithHosts, TheSeedIsTakenOnceTheWatcherIsAttached) {
  start("q3", "quiet");
  state_->live_sessions->unwatch("q3");
  ASSERT_EQ(start_session_watchers(*state_, {{"q3", "quiet"}}), std::vector<std::string>{"q3"});
  const auto children = watch_children_of(::getpid(), "q3");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(session_has_client("q3", children[0]), std::optional<bool>(true));
}

TEST_F(WatchWithHosts, AProgramThatEndsOnItsOwnIsAnExit) {
  start("a5", "fake");
  ASSERT_TRUE(watched("a5"));
  ASSERT_TRUE(test::wait_until([&] { return screen_shows("a5", "ready"); }));
  // Its output reaches attention through the watcher.
  ASSERT_TRUE(send_session_input("a5", "go\r"));
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(state_->attention->events_mu);
    return !state_->attention->events.empty();
  }));
  {
    std::lock_guard lock(state_->attention->events_mu);
    ASSERT_EQ(state_->attention->events.size(), 1u);
    EXPECT_EQ(state_->attention->events[0].title, "a5 exited");
  }
  // The watcher counts as finished once its reader is done with the exit,
  // and then goes at the next scan.
  auto h = handle("a5");
  ASSERT_TRUE(h);
  EXPECT_TRUE(test::wait_until([&] { return h->finished(); }));
}

// ---- a real daemon ----

std::vector<pid_t> watch_children_any(pid_t parent) {
  std::vector<pid_t> all;
  for (const char* id : {"d1", "d2", "d3"}) {
    auto found = watch_children_of(parent, id);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

TEST(WatchDaemon, WatchChildrenFollowTheSessionsAndGoWithTheDaemon) {
  test::TempHome home;
  test::TempDir dir;
  test::put_file(dir.file("fake.sh"), kFakeAgent);
  test::put_file(home.path() + "/.quarlo/agents.json",
                 R"([{"id":"fake","label":"Fake","command":"sh )" + dir.file("fake.sh") + R"("}])");
  test::DaemonProcess d(home.path(), test::DaemonProcess::Options{.env = {{"SHELL", "/bin/sh"}}});
  const std::string token = d.admin_token();
  auto admin = [&](std::string method, std::string target, std::optional<std::string> body) {
    test::HttpCall c;
    c.method = std::move(method);
    c.target = std::move(target);
    c.headers = {{"Authorization", "Bearer " + token}};
    if (body) {
      c.headers.emplace_back("Content-Type", "application/json");
      c.body = std::move(body);
    }
    return test::http_call(d.port(), c);
  };
  for (const char* id : {"d1", "d2"}) {
    auto r = admin("POST", "/admin/sessions",
                   R"({"id":")" + std::string(id) + R"(","cwd":")" + home.path() + R"(","agent":"fake"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  ASSERT_TRUE(test::wait_until([&] {
    return watch_children_of(d.pid(), "d1").size() == 1 && watch_children_of(d.pid(), "d2").size() == 1;
  }));
  auto gone = admin("DELETE", "/admin/sessions/d1", std::nullopt);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(test::wait_until([&] { return watch_children_of(d.pid(), "d1").empty(); }));
  EXPECT_EQ(watch_children_of(d.pid(), "d2").size(), 1u);

  const pid_t daemon = d.pid();
  auto before = watch_children_any(daemon);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(d.stop(SIGTERM, 20s));
  // The child is gone, not left running or as a zombie.
  for (pid_t p : before)
    EXPECT_TRUE(::kill(p, 0) != 0 && errno == ESRCH)
        << p << " state " << state_of("/proc/" + std::to_string(p)).first << " parent "
        << state_of("/proc/" + std::to_string(p)).second;
  // Session hosts outlive the daemon; this one ends with the test.
  (void)kill_session(size_pins(), "d2");
}

}  // namespace
}  // namespace quarlo
