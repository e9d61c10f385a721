// The output path's decisions, driven in this process with exact times:
// the direct-send budget, what a flush sends, catch-up spans, the output
// bound and the resync count.
#include <gtest/gtest.h>

#include "session_host/host.h"
#include "support/local_host.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using session_host::Clock;
using namespace std::chrono_literals;

std::vector<TakenFrame> of_type(const std::vector<TakenFrame>& frames, FrameType t) {
  std::vector<TakenFrame> out;
  for (const auto& f : frames)
    if (f.frame.type == t) out.push_back(f);
  return out;
}

std::uint64_t output_offset(const TakenFrame& f) {
  auto o = protocol::parse_output(f.frame.payload);
  EXPECT_TRUE(o.has_value());
  return o ? o->offset : 0;
}

// Repaint bytes of a queued Snapshot frame.
std::string repaint_of(const TakenFrame& f) {
  auto s = protocol::parse_snapshot(f.frame.payload);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  return s.ok() ? s->repaint : std::string();
}

std::string lines(int n, char c = 'x') {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(1, c) + std::to_string(i) + "\r\n";
  return out;
}

TEST(OutputPath, DirectSendBudgetPerWindow) {
  LocalHost h(80, 24);
  auto snap = h.add_client(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true);
  auto watcher = h.add_client(ClientRole::kWatcher, ClientKind::kDaemon);
  auto plain = h.add_client(ClientRole::kInteractive, ClientKind::kDaemon);
  auto& in = h.state->in;
  const auto t0 = Clock::now() + 1s;  // a fresh window

  // 32768 bytes within one window go out as they came, one shared frame.
  h.output(std::string(20000, 'a'), t0);
  h.output(std::string(12768, 'b'), t0 + 10ms);
  EXPECT_FALSE(in.coalescing);
  auto a = h.take_frames(*snap);
  auto w = h.take_frames(*watcher);
  ASSERT_EQ(of_type(a, FrameType::kOutput).size(), 2u);
  ASSERT_EQ(of_type(w, FrameType::kOutput).size(), 2u);
  EXPECT_EQ(a[0].shared, w[0].shared);
  EXPECT_EQ(output_offset(a[0]), 0u);
  EXPECT_EQ(output_offset(a[1]), 20000u);
  EXPECT_TRUE(h.take_frames(*plain).empty());

  // One byte more in the same window starts coalescing; that chunk is not sent.
  h.output("c", t0 + 20ms);
  EXPECT_TRUE(in.coalescing);
  EXPECT_TRUE(in.flush_pending);
  EXPECT_EQ(in.pending_bytes, 1u);
  EXPECT_TRUE(h.take_frames(*snap).empty());
  // While coalescing every chunk only adds to the pending count.
  h.output(std::string(100, 'd'), t0 + 200ms);
  EXPECT_EQ(in.pending_bytes, 101u);
  EXPECT_TRUE(h.take_frames(*snap).empty());
  EXPECT_EQ(in.stream_offset, 32869u);
}

TEST(OutputPath, WindowRestartsAfterItsLength) {
  LocalHost h(80, 24);
  auto snap = h.add_client(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true);
  const auto t0 = Clock::now() + 1s;
  h.output(std::string(32768, 'a'), t0);
  h.output(std::string(32768, 'b'), t0 + 33ms);
  EXPECT_FALSE(h.state->in.coalescing);
  EXPECT_EQ(of_type(h.take_frames(*snap), FrameType::kOutput).size(), 2u);
}

TEST(OutputPath, FlushSendsScreenOrCatchUpByPendingBytes) {
  for (std::uint64_t pending : {std::uint64_t{32768}, std::uint64_t{32769}}) {
    SCOPED_TRACE(pending);
    LocalHost h(40, 5);
    auto snap = h.add_client(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true);
    auto& in = h.state->in;
    const auto t0 = Clock::now() + 1s;
    // A burst that scrolled 30 lines past the client.
    in.coalescing = true;
    h.output(lines(30), t0);
    in.pending_bytes = pending;
    const auto before = in.emu->history_position();
    session_host::flush_coalesced(*h.state, t0 + 33ms);
    auto frames = h.take_frames(*snap);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].frame.type, FrameType::kSnapshot);
    EXPECT_TRUE(frames[0].output);
    EXPECT_FALSE(in.flush_pending);
    EXPECT_EQ(in.pending_bytes, 0u);
    std::uint64_t pos;
    {
      std::lock_guard lk(snap->cursor_mu);
      pos = snap->position;
    }
    if (pending == 32768) {
      // The burst is over: the client's catch-up carries the 30 lines it
      // missed, and it is whole again.
      EXPECT_FALSE(in.coalescing);
      EXPECT_EQ(in.window_bytes, 0u);
      EXPECT_NE(repaint_of(frames[0]).find("x0\r\n"), std::string::npos);
      EXPECT_EQ(pos, before);
    } else {
      // Still bursting: the bare screen, and the client's place stays.
      EXPECT_TRUE(in.coalescing);
      EXPECT_EQ(repaint_of(frames[0]).find("x0\r\n"), std::string::npos);
      EXPECT_EQ(pos, 0u);
    }
  }
}

TEST(OutputPath, QuietFlushCatchesUpOnlyWhoNeedsIt) {
  LocalHost h(40, 5);
  auto& in = h.state->in;
  const auto t0 = Clock::now() + 1s;
  h.output(lines(10), t0);
  auto whole = h.add_client(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true);
  auto behind = h.add_client(ClientRole::kWatcher, ClientKind::kDaemon);
  auto behind_too = h.add_client(ClientRole::kAttach, ClientKind::kDesktop, std::nullopt, true);
  auto void_copy = h.add_client(ClientRole::kAttach, ClientKind::kPhone, std::nullopt, true);
  const auto p = in.emu->history_position();
  session_host::set_client_cursor(*behind, p - 3, 0);
  session_host::set_client_cursor(*behind_too, p - 3, 0);
  session_host::set_client_cursor(*void_copy, p, 7);

  in.coalescing = true;  // the burst's last flush was a screen repaint
  session_host::flush_coalesced(*h.state, t0 + 33ms);
  EXPECT_FALSE(in.coalescing);

  EXPECT_TRUE(h.take_frames(*whole).empty());
  auto b = h.take_frames(*behind);
  auto b2 = h.take_frames(*behind_too);
  auto v = h.take_frames(*void_copy);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b2.size(), 1u);
  ASSERT_EQ(v.size(), 1u);
  // One rendering per distinct span.
  EXPECT_EQ(b[0].shared, b2[0].shared);
  EXPECT_NE(b[0].shared, v[0].shared);
  const std::string missed = repaint_of(b[0]);
  EXPECT_EQ(missed.find("\x1b[3J"), std::string::npos);
  EXPECT_NE(missed.find("x3\r\nx4\r\nx5\r\n"), std::string::npos);
  EXPECT_EQ(missed.find("x2\r\n"), std::string::npos);
  // A client whose history is void gets everything there is, cleared first.
  const std::string all = repaint_of(v[0]);
  EXPECT_NE(all.find("\x1b[3J"), std::string::npos);
  EXPECT_NE(all.find("x0\r\n"), std::string::npos);
  for (const auto& c : {behind, void_copy}) {
    std::lock_guard lk(c->cursor_mu);
    EXPECT_EQ(c->position, p);
    EXPECT_EQ(c->epoch, in.emu->history_epoch());
  }
}

TEST(OutputPath, CatchUpSpans) {
  emu::Emulator e(20, 4);
  for (int i = 0; i < 10; ++i) e.feed("line\r\n");
  const auto p = e.history_position();
  const auto a = e.history_available();
  ASSERT_GT(p, 3u);
  using Span = session_host::CatchUpSpan;
  EXPECT_EQ(session_host::catch_up_span(e, p, 0), (Span{0, false}));
  EXPECT_EQ(session_host::catch_up_span(e, p + 5, 0), (Span{0, false}));
  EXPECT_EQ(session_host::catch_up_span(e, p - 3, 0), (Span{3, false}));
  EXPECT_EQ(session_host::catch_up_span(e, 0, 0), (Span{std::min(a, p), false}));
  EXPECT_EQ(session_host::catch_up_span(e, p, 1), (Span{a, true}));
  e.feed("\x1b[3J");  // history thrown away: the epoch moves
  EXPECT_EQ(session_host::catch_up_span(e, p, 0), (Span{0, true}));
}

TEST(OutputPath, OutputBoundIsExact) {
  LocalHost h(80, 24);
  auto c = h.add_client(ClientRole::kWatcher, ClientKind::kDaemon);
  auto frame = session_host::share_frame(protocol::encode_output_frame(0, std::string(1000, 'z')));
  const std::uint64_t len = frame->size();
  c->queued_output = session_host::kMaxQueuedOutput - len;
  session_host::deliver_output(*c, frame, 42, 0);
  EXPECT_FALSE(c->overflow);
  EXPECT_EQ(c->queued_output.load(), session_host::kMaxQueuedOutput);
  {
    std::lock_guard lk(c->cursor_mu);
    EXPECT_EQ(c->position, 42u);
  }
  ASSERT_EQ(h.take_frames(*c).size(), 1u);

  c->queued_output = session_host::kMaxQueuedOutput - len + 1;
  session_host::deliver_output(*c, frame, 43, 0);
  EXPECT_TRUE(c->overflow);
  int wakeups = 0;
  EXPECT_TRUE(h.take_frames(*c, &wakeups).empty());
  EXPECT_EQ(wakeups, 1);
  {
    std::lock_guard lk(c->cursor_mu);
    EXPECT_EQ(c->position, 42u);
  }
  // Nothing more is queued until the writer has resynchronised it.
  c->queued_output = 0;
  session_host::deliver_output(*c, frame, 44, 0);
  EXPECT_TRUE(h.take_frames(*c).empty());
}

TEST(OutputPath, ResyncCountWithinAMinute) {
  LocalHost h(80, 24);
  auto c = h.add_client(ClientRole::kWatcher, ClientKind::kDaemon);
  const auto t0 = Clock::now();
  EXPECT_EQ(session_host::note_resync(*c, t0), 1u);
  EXPECT_EQ(session_host::note_resync(*c, t0 + 61s), 1u);
  EXPECT_EQ(session_host::note_resync(*c, t0 + 100s), 2u);
  EXPECT_EQ(session_host::note_resync(*c, t0 + 120s), 3u);
  EXPECT_EQ(session_host::note_resync(*c, t0 + 300s), 1u);
}

}  // namespace
}  // namespace quarlo::test
