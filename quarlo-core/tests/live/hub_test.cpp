// The output hub with its pseudo-terminal, pump and sizing, driven through a
// recording stand-in for session management: the program in the hub's
// pseudo-terminal is a shell script instead of the attach client, and the
// "host" takes every size the pin connection sends.
#include "live/hub.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/env.h"
#include "live/replay_filter.h"
#include "support/live_hubs.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;

class RecordingOps : public HubSessionOps {
 public:
  std::string script = "exit 0";
  bool unavailable = false;

  Result<HubCommand, SessionEngineError> embedded_attach_command(std::string_view id) override {
    if (unavailable) return fail(SessionEngineError::unavailable());
    if (id.size() > 64) return fail(SessionEngineError::unsafe_id(std::string(id)));
    return HubCommand{{"/bin/sh", "-c", script},
                      {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}},
                      std::nullopt};
  }
  Result<bool, SessionEngineError> session_alive(std::string_view) override {
    std::lock_guard lock(mu);
    return alive;
  }
  std::pair<bool, std::uint64_t> latest_other_input(std::string_view,
                                                    std::optional<pid_t>) override {
    std::lock_guard lock(mu);
    return other_input;
  }
  std::optional<std::string> live_session_agent(std::string_view) override { return "shell"; }
  std::optional<TermSize> session_size(std::string_view) override {
    std::lock_guard lock(mu);
    return host_size;
  }
  std::optional<protocol::Welcome> fetch_welcome(std::string_view id) override {
    std::lock_guard lock(mu);
    protocol::Welcome w;
    w.id = std::string(id);
    w.size = host_size.value_or(TermSize{80, 24});
    return w;
  }
  void pin_session_size(std::string_view) override { note("pin"); }
  void resize_pinned_session(std::string_view, std::uint16_t cols, std::uint16_t rows) override {
    note("resize " + std::to_string(cols) + "x" + std::to_string(rows));
    std::lock_guard lock(mu);
    host_size = TermSize{cols, rows};
  }
  void release_size_pin(std::string_view) override {
    note("release");
    std::lock_guard lock(mu);
    host_size = local_size;  // the computer's own terminal takes over
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  void set_alive(bool a) {
    std::lock_guard lock(mu);
    alive = a;
  }
  void set_other_input(bool found, std::uint64_t ms) {
    std::lock_guard lock(mu);
    other_input = {found, ms};
  }

  std::mutex mu;
  bool alive = false;
  std::pair<bool, std::uint64_t> other_input{false, 0};
  std::optional<TermSize> host_size = TermSize{120, 40};
  TermSize local_size{120, 40};
  std::vector<std::string> calls;

 private:
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
};

struct HubFixture : ::testing::Test {
  // The hubs' threads outlive the table: none may still run when the test ends.
  ~HubFixture() override { EXPECT_TRUE(test::end_live_hubs(live)); }

  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  std::shared_ptr<AttentionStore> attention = std::make_shared<AttentionStore>();
  WatchRegistry watches;
  LiveSessions live{ops, attention, watches};

  HubPtr open(std::string script, std::optional<TermSize> size = std::nullopt,
              std::string id = "s1") {
    ops->script = std::move(script);
    auto r = live.open_session_hub(id, size);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
  }
};

struct Viewer {
  std::uint64_t number = 0;
  std::optional<ViewerQueue::Receiver> queue;

  static Viewer add(SessionHub& hub, std::optional<TermSize> size = std::nullopt) {
    Viewer v;
    v.number = hub_take_viewer_number(hub);
    auto [tx, rx] = ViewerQueue::make(kViewerQueueCapacity);
    v.queue.emplace(std::move(rx));
    hub_add_viewer(hub, v.number, std::move(tx), size);
    return v;
  }

  // Messages until `stop` holds for the text written so far or the queue
  // closes; the written messages in order.
  std::vector<std::string> read_until(const std::function<bool(const std::string&)>& stop,
                                      std::chrono::milliseconds timeout = test::kEventLimit) {
    std::vector<std::string> got;
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = queue->receive_for(50ms);
      if (!m) {
        if (queue->closed()) break;
        continue;
      }
      got.push_back(write_server_message(*m));
      all += got.back();
      if (stop(all)) break;
    }
    return got;
  }
  // All `stdout` data joined.
  static std::string output(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
      auto r = json::parse_strict(m);
      if (r && (*r)["type"] == "stdout") out += (*r)["data"].get<std::string>();
    }
    return out;
  }
};

bool has(const std::string& all, const std::string& piece) {
  return all.find(piece) != std::string::npos;
}

TEST(HubOutputText, KeepsCutCharactersAndDropsInvalidBytes) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {{"ab", "cd"}, {"ab", "cd"}},
      {{"a\xe2\x82", "\xac" "b"}, {"a", "\xe2\x82\xac" "b"}},
      {{"\xf0", "\x9f", "\x98", "\x80!"}, {"", "", "", "\xf0\x9f\x98\x80!"}},
      {{"\xff\xfe"}, {""}},
      {{"a\xff" "b\xc3\x28" "c"}, {"ab(c"}},
      {{"\xe0\x80" "x"}, {"x"}},
      {{"x\xed\xa0\x80y"}, {"xy"}},
      {{"\xc3", "z"}, {"", "z"}},
  };
  for (const auto& c : cases) {
    std::string carry;
    std::vector<std::string> texts;
    for (const auto& chunk : c.chunks) texts.push_back(take_output_text(carry, chunk));
    EXPECT_EQ(texts, c.texts) << c.chunks.front();
  }
}

TEST(HubBacklog, TruncatesOnlyPastTheLimitAndTracksDroppedModes) {
  OutputBacklog b;
  std::lock_guard lock(b.mu);
  std::string start = "\x1b[?1049h\x1b[?2004h";
  b.append(start);
  std::string fill(kBacklogLimit - start.size(), 'x');
  for (std::size_t i = 0; i < fill.size(); i += kPumpReadSize)
    b.append(std::string_view(fill).substr(i, kPumpReadSize));
  EXPECT_EQ(b.size(), kBacklogLimit);
  EXPECT_FALSE(b.truncated());
  EXPECT_EQ(b.to_vec(), start + fill);

  b.append("y");
  EXPECT_TRUE(b.truncated());
  EXPECT_EQ(b.size(), kBacklogLimit);
  EXPECT_EQ(b.to_vec(), start.substr(1) + fill + "y");
  // The modes are only known once their sequence has left the ring whole.
  EXPECT_FALSE(b.modes().alt_screen);
  b.append(std::string(start.size(), 'z'));
  EXPECT_EQ(b.modes().alt_screen, 1049);
  EXPECT_TRUE(b.modes().bracketed_paste);

  auto replay = replay_filter(b.to_vec(), b.truncated(), b.modes());
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->substr(0, 66),
            "\x1b[?1l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1007h\x1b[?1049h"
            "\x1b[?2004h");
}

TEST_F(HubFixture, RefusesIdsAndReportsAnUnavailableEngine) {
  auto empty = live.open_session_hub("", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unsafe session id: ");
  auto bad = live.open_session_hub("a/b", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsafe session id: a/b");
  std::string long_id(65, 'a');
  auto too_long = live.open_session_hub(long_id, std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "unsafe session id: " + long_id);
  ops->unavailable = true;
  auto unavailable = live.open_session_hub("s1", std::nullopt);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), kSessionEngineUnavailableText);
  EXPECT_EQ(live.lookup_session_entry("s1"), nullptr);
}

TEST_F(HubFixture, PseudoTerminalTakesTheInitialSizeOr80x24) {
  struct Case {
    std::optional<TermSize> size;
    std::string printed;
  };
  const std::vector<Case> cases = {{std::nullopt, "24 80"},
                                   {TermSize{100, 30}, "30 100"},
                                   {TermSize{2, 1000}, "1000 2"},
                                   {TermSize{1, 30}, "24 80"},
                                   {TermSize{100, 1001}, "24 80"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "size" + std::to_string(n++);
    // The viewer joins before the script prints.
    auto hub = open("read go; stty size; sleep 5", c.size, id);
    ASSERT_TRUE(hub);
    auto v = Viewer::add(*hub);
    ASSERT_TRUE(hub_write_input(*hub, "go\n"));
    // Messages are JSON: the line's end shows escaped.
    auto got = v.read_until([&](const std::string& all) { return has(all, c.printed + "\\r\\n"); });
    EXPECT_TRUE(has(Viewer::output(got), c.printed + "\r\n")) << Viewer::output(got);
  }
}

TEST_F(HubFixture, ViewersShareOneHubAndGetTheRestThenExit) {
  auto hub = open("read go; printf 'first\\n'; read go2; printf 'last \\342\\202\\254\\n'");
  ASSERT_TRUE(hub);
  auto again = live.open_session_hub("s1", TermSize{100, 30});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, hub);
  EXPECT_EQ(live.lookup_session_entry("s1"), hub);

  auto a = Viewer::add(*hub);
  auto b = Viewer::add(*hub);
  EXPECT_EQ(hub_subscriber_count(*hub), 2u);
  ASSERT_TRUE(hub_write_input(*hub, "go\n"));
  a.read_until([](const std::string& all) { return has(all, "first"); });
  ASSERT_TRUE(hub_write_input(*hub, "go2\n"));
  for (auto* v : {&a, &b}) {
    auto got = v->read_until([](const std::string& all) { return has(all, "\"exit\""); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), R"({"type":"exit","code":null})");
    std::string out = Viewer::output(got);
    EXPECT_TRUE(has(out, "last \xe2\x82\xac\r\n")) << out;
  }
  EXPECT_TRUE(test::wait_until([&] { return hub->has_ended(); }));
  // An ended hub leaves the table; the next attach opens a new one.
  EXPECT_EQ(live.lookup_session_entry("s1"), nullptr);
  auto next = open("sleep 5");
  ASSERT_TRUE(next);
  EXPECT_NE(next, hub);
}

// Viewers that join while output flows get every line once: in the replay
// of the backlog or on their queue, never in both and never in neither.
TEST_F(HubFixture, ViewersJoiningDuringOutputGetEveryChunkOnce) {
  constexpr int kLines = 200;
  auto hub = open("i=0; while [ $i -lt " + std::to_string(kLines) +
                  " ]; do i=$((i+1)); echo L$i; sleep 0.002; done; echo DONE-$((1+1))");
  ASSERT_TRUE(hub);
  std::vector<Viewer> viewers;
  while (!hub->has_ended() && viewers.size() < 100) {
    Viewer v;
    v.number = hub_take_viewer_number(*hub);
    auto [tx, rx] = ViewerQueue::make(kViewerQueueCapacity);
    v.queue.emplace(std::move(rx));
    hub_join_viewer(*hub, v.number, std::move(tx), std::nullopt, true);
    hub_size_for_viewer(*hub, v.number);
    viewers.push_back(std::move(v));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GE(viewers.size(), 2u);
  const std::regex line("L([0-9]+)\r\n");
  for (auto& v : viewers) {
    auto got = v.read_until([](const std::string& all) { return has(all, "DONE-2"); });
    std::string text;
    for (const auto& m : got) {
      auto r = json::parse_strict(m);
      if (r && ((*r)["type"] == "stdout" || (*r)["type"] == "replay"))
        text += (*r)["data"].get<std::string>();
    }
    std::vector<int> seen;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      seen.push_back(std::stoi((*it)[1]));
    std::vector<int> all(kLines);
    for (int i = 0; i < kLines; ++i) all[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(seen, all) << "viewer " << v.number;
  }
}

TEST_F(HubFixture, OutputEndingWhileTheSessionLivesSendsNoExit) {
  ops->set_alive(true);
  auto hub = open("read go; printf 'bye\\n'");
  ASSERT_TRUE(hub);
  auto v = Viewer::add(*hub);
  ASSERT_TRUE(hub_write_input(*hub, "go\n"));
  auto got = v.read_until([](const std::string& all) { return has(all, "bye"); });
  ASSERT_TRUE(test::wait_until([&] { return hub->has_ended(); }));
  auto rest = v.read_until([](const std::string&) { return false; }, 300ms);
  for (const auto& m : rest) EXPECT_FALSE(has(m, "exit")) << m;
  // Viewers stay registered; the hub is simply over.
  EXPECT_EQ(hub_subscriber_count(*hub), 1u);
}

TEST_F(HubFixture, LastViewerLeavingKeepsTheHub) {
  auto hub = open("while read l; do echo \"got $l\"; done");
  ASSERT_TRUE(hub);
  auto a = Viewer::add(*hub);
  hub_remove_viewer(*hub, a.number);
  EXPECT_EQ(hub_subscriber_count(*hub), 0u);
  ASSERT_TRUE(hub_write_input(*hub, "one\n"));
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lock(hub->backlog->mu);
    return has(hub->backlog->to_vec(), "got one");
  }));
  auto b = Viewer::add(*hub);
  EXPECT_EQ(live.lookup_session_entry("s1"), hub);
  ASSERT_TRUE(hub_write_input(*hub, "two\n"));
  auto got = b.read_until([](const std::string& all) { return has(all, "got two"); });
  EXPECT_TRUE(has(Viewer::output(got), "got two"));
  EXPECT_FALSE(hub->has_ended());
}

TEST_F(HubFixture, AViewerThatDoesNotReadIsDropped) {
  // One line per input line, so every chunk is its own message.
  auto hub = open("while read l; do echo \"$l\"; done");
  ASSERT_TRUE(hub);
  auto slow = Viewer::add(*hub);
  auto fast = Viewer::add(*hub);
  std::size_t fast_seen = 0;
  for (int i = 0; i < 400 && hub_subscriber_count(*hub) == 2; ++i) {
    ASSERT_TRUE(hub_write_input(*hub, "line" + std::to_string(i) + "\n"));
    // Each echo arrives apart before the next line is typed.
    auto got = fast.read_until(
        [&](const std::string& all) { return has(all, "line" + std::to_string(i) + "\\r\\n"); });
    fast_seen += got.size();
  }
  EXPECT_EQ(hub_subscriber_count(*hub), 1u);
  EXPECT_GE(fast_seen, kViewerQueueCapacity);
  // The slow viewer's queue holds what it had room for, then is closed.
  std::size_t held = 0;
  while (slow.queue->try_receive()) ++held;
  EXPECT_EQ(held, kViewerQueueCapacity);
  EXPECT_TRUE(slow.queue->closed());
}

// ---- sizing ----

std::vector<std::string> sizes_in(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (has(m, "\"size\"")) out.push_back(m);
  return out;
}

TEST_F(HubFixture, SizingFollowsTheMostRecentSizer) {
  auto hub = open("while :; do sleep 1; done");
  ASSERT_TRUE(hub);
  // Without a size a viewer never sizes the session, but is told its size.
  auto watcher = Viewer::add(*hub);
  EXPECT_TRUE(ops->take_calls().empty());
  auto got = watcher.read_until([](const std::string& all) { return has(all, "size"); });
  EXPECT_EQ(sizes_in(got), std::vector<std::string>{R"({"type":"size","cols":120,"rows":40})"});

  auto phone = Viewer::add(*hub, TermSize{100, 30});
  EXPECT_EQ(ops->take_calls(), (std::vector<std::string>{"pin", "resize 100x30"}));
  {
    std::lock_guard lock(hub->pty->mu);
    winsize ws{};
    ASSERT_EQ(::ioctl(hub->pty->master.get(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 100);
    EXPECT_EQ(ws.ws_row, 30);
  }
  for (auto* v : {&watcher, &phone}) {
    auto s = v->read_until([](const std::string& all) { return has(all, "\"cols\":100"); });
    EXPECT_EQ(sizes_in(s), std::vector<std::string>{R"({"type":"size","cols":100,"rows":30})"});
  }

  auto tablet = Viewer::add(*hub);
  hub_viewer_resize(*hub, tablet.number, 80, 24);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 80x24"});
  // Out of range sizes change nothing.
  for (auto [c, r] : {std::pair{1, 24}, {80, 1}, {1001, 24}, {80, 1001}})
    hub_viewer_resize(*hub, phone.number, static_cast<std::uint16_t>(c),
                      static_cast<std::uint16_t>(r));
  EXPECT_TRUE(ops->take_calls().empty());
  hub_viewer_resize(*hub, phone.number, 1000, 2);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 1000x2"});
  // Typing makes a viewer the most recent sizer again.
  hub_note_input(*hub, tablet.number);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 80x24"});

  // The pin goes when the last sizer leaves.
  hub_remove_viewer(*hub, tablet.number);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 1000x2"});
  hub_remove_viewer(*hub, phone.number);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"release"});
  // The remaining viewer learns the host's own size from the size-yield thread.
  auto back = watcher.read_until([](const std::string& all) { return has(all, "\"cols\":120"); });
  EXPECT_FALSE(sizes_in(back).empty());
  EXPECT_EQ(sizes_in(back).back(), R"({"type":"size","cols":120,"rows":40})");
}

// With another client typing, only active viewers size. The event loop's
// check of typed input says it is settled only when no size step (which
// asks the host) is due, and never asks the host itself. The hub's own size
// thread holds the size lock for moments after each wake, and the check
// never waits for it, so a settled answer is asked for until it comes.
TEST_F(HubFixture, WithAnotherTypingClientOnlyActiveViewersSize) {
  ops->set_other_input(true, 1);
  auto hub = open("while :; do sleep 1; done");
  ASSERT_TRUE(hub);
  auto settles = [&](std::uint64_t viewer) {
    return test::wait_until([&] { return hub_note_input_settled(*hub, viewer); });
  };
  auto v = Viewer::add(*hub);
  hub_viewer_resize(*hub, v.number, 90, 20);
  // Typing makes this viewer the sizer: a pin is due.
  EXPECT_FALSE(hub_note_input_settled(*hub, v.number));
  EXPECT_TRUE(ops->take_calls().empty());
  hub_note_input(*hub, v.number);
  EXPECT_EQ(ops->take_calls(), (std::vector<std::string>{"pin", "resize 90x20"}));
  EXPECT_TRUE(settles(v.number));
  // A new size of the sizer is a step again.
  hub_viewer_resize(*hub, v.number, 91, 20);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 91x20"});
  EXPECT_TRUE(settles(v.number));
  {
    // A size decision under way: not settled, and not waited for.
    std::lock_guard busy(hub->size->mu);
    EXPECT_FALSE(hub_note_input_settled(*hub, v.number));
  }
  // A viewer that attached with a size it may apply is active at once.
  auto w = Viewer::add(*hub, TermSize{70, 20});
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"resize 70x20"});
  // The last sizers gone, the pin's release is due.
  hub_remove_viewer(*hub, v.number);
  hub_remove_viewer(*hub, w.number);
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"release"});
  auto x = Viewer::add(*hub);
  EXPECT_TRUE(settles(x.number));
  EXPECT_TRUE(ops->take_calls().empty());
}

TEST_F(HubFixture, LocalTypingAfterTheMarginTakesThePinBack) {
  auto hub = open("while :; do sleep 1; done");
  ASSERT_TRUE(hub);
  auto phone = Viewer::add(*hub, TermSize{100, 30});
  EXPECT_EQ(ops->take_calls(), (std::vector<std::string>{"pin", "resize 100x30"}));
  phone.read_until([](const std::string& all) { return has(all, "\"cols\":100"); });

  // Input less than 3 s after the phone's activity keeps the pin.
  std::uint64_t phone_ms = hub->last_viewer_activity.load();
  ops->set_other_input(true, phone_ms + 2999);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(ops->take_calls().empty());

  ops->set_other_input(true, phone_ms + 3000);
  ASSERT_TRUE(test::wait_until([&] { return !ops->take_calls().empty(); }));
  auto got = phone.read_until([](const std::string& all) { return has(all, "\"cols\":120"); });
  EXPECT_EQ(sizes_in(got).back(), R"({"type":"size","cols":120,"rows":40})");
  // Only new activity of its own makes the phone size the session again.
  EXPECT_TRUE(ops->take_calls().empty());
  hub_note_input(*hub, phone.number);
  EXPECT_EQ(ops->take_calls(), (std::vector<std::string>{"pin", "resize 100x30"}));
}

}  // namespace
}  // namespace quarlo

namespace quarlo {
namespace {

TEST_F(HubFixture, ShutdownGivesPinsBackAndTakesNoNewOnes) {
  auto pinned = open("while :; do sleep 1; done", std::nullopt, "s1");
  auto plain = open("while :; do sleep 1; done", std::nullopt, "s2");
  ASSERT_TRUE(pinned && plain);
  auto phone = Viewer::add(*pinned, TermSize{100, 30});
  auto watcher = Viewer::add(*plain);
  EXPECT_EQ(ops->take_calls(), (std::vector<std::string>{"pin", "resize 100x30"}));

  close_all_hub_size_pins(live);
  // Only the hub that held a pin gives one back.
  EXPECT_EQ(ops->take_calls(), std::vector<std::string>{"release"});
  for (const HubPtr& hub : {pinned, plain}) {
    std::lock_guard lock(hub->size->mu);
    EXPECT_FALSE(hub->size->pinned) << hub->id;
    EXPECT_FALSE(hub->size->applied) << hub->id;
    EXPECT_TRUE(hub->size->closed) << hub->id;
  }

  // Whatever the viewers do afterwards, nothing pins or resizes again.
  hub_note_input(*pinned, phone.number);
  hub_viewer_resize(*pinned, phone.number, 90, 20);
  hub_viewer_resize(*plain, watcher.number, 80, 24);
  hub_note_input(*plain, watcher.number);
  auto late = Viewer::add(*plain, TermSize{70, 20});
  EXPECT_TRUE(ops->take_calls().empty());
  // A second pass finds nothing to give back.
  close_all_hub_size_pins(live);
  EXPECT_TRUE(ops->take_calls().empty());
}

}  // namespace
}  // namespace quarlo
