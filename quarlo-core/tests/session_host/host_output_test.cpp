// What clients of a real session host receive of the program's output:
// who gets it, offsets that add up, repaints during a burst and the
// catch-up after it, a slow client resynchronised and then dropped while a
// fast one keeps its stream, clipboard texts, and the socket file coming
// back after it was deleted; and a small output frame written by the thread
// that made it while the client's writer waits idle.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/encoding.h"
#include "lib/lines.h"
#include "session_host/emu/emu.h"
#include "session_host/host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using protocol::Size;
using namespace std::chrono_literals;

// A client's view of the output stream: checks that every Output frame
// starts where the stream stood (after the previous Output, or at the
// previous Snapshot's seq) and rebuilds the screen from what arrived. The
// screen is rebuilt only when asked for, so a reader keeps up with a flood.
class StreamView {
 public:
  explicit StreamView(Size size) : start_size_(size) {}

  void take(const protocol::HostFrame& f) {
    if (f.type == FrameType::kSnapshot) {
      auto s = protocol::parse_snapshot(f.payload);
      ASSERT_TRUE(s.ok()) << s.error();
      if (next_) {
        EXPECT_GE(s->header.seq, *next_) << "a snapshot older than the stream";
      }
      next_ = s->header.seq;
      base_ = Base{{s->header.cols, s->header.rows}, std::move(s->repaint)};
      since_.clear();
      base_history_.reset();
      built_.reset();
      ++snapshots_;
      if (outputs_ > 0) ++snapshots_after_output_;
      output_bytes_ += f.payload.size();
    } else if (f.type == FrameType::kOutput) {
      auto o = protocol::parse_output(f.payload);
      ASSERT_TRUE(o.has_value());
      if (next_) {
        EXPECT_EQ(o->offset, *next_) << "a gap or an overlap in the stream";
      }
      next_ = o->offset + o->bytes.size();
      since_.append(o->bytes);
      built_.reset();
      ++outputs_;
      output_bytes_ += f.payload.size();
      direct_bytes_ += o->bytes.size();
    } else if (f.type == FrameType::kError) {
      errors_.push_back(f.payload);
    }
  }

  std::uint64_t reached() const { return next_.value_or(0); }
  std::string screen() { return build().screen_text(); }
  // History lines the last snapshot put into the client's terminal.
  std::uint64_t last_snapshot_history() {
    if (!base_) return 0;
    if (!base_history_) build();
    return *base_history_;
  }
  std::uint64_t outputs() const { return outputs_; }
  std::uint64_t snapshots() const { return snapshots_; }
  std::uint64_t snapshots_after_output() const { return snapshots_after_output_; }
  std::uint64_t output_bytes() const { return output_bytes_; }
  std::uint64_t direct_bytes() const { return direct_bytes_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Base {
    Size size;
    std::string repaint;
  };

  const emu::Emulator& build() {
    if (!built_) {
      const Size size = base_ ? base_->size : start_size_;
      built_ = std::make_unique<emu::Emulator>(size.cols, size.rows);
      if (base_) {
        built_->feed(base_->repaint);
        base_history_ = built_->history_available();
      }
      built_->feed(since_);
    }
    return *built_;
  }

  Size start_size_;
  std::optional<Base> base_;  // the last snapshot
  std::string since_;         // output after it
  std::unique_ptr<emu::Emulator> built_;
  std::optional<std::uint64_t> base_history_;
  std::optional<std::uint64_t> next_;
  std::uint64_t outputs_ = 0, snapshots_ = 0, snapshots_after_output_ = 0;
  std::uint64_t output_bytes_ = 0, direct_bytes_ = 0;
  std::vector<std::string> errors_;
};

// Reads one client on a thread of its own, as fast as frames come.
class Reader {
 public:
  Reader(HostTestClient client, Size size) : client_(std::move(client)), view_(size) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto f = client_.next(50ms);
        if (!f) {
          if (client_.at_eof()) {
            closed_ = true;
            return;
          }
          continue;
        }
        std::lock_guard lk(mu_);
        view_.take(*f);
      }
    });
  }
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu_);
    return f(view_);
  }
  bool closed() const { return closed_; }

 private:
  HostTestClient client_;
  std::mutex mu_;
  StreamView view_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// The first row where two screen texts differ, both ways, for a failure report.
std::string first_difference(const std::string& a, const std::string& b) {
  auto rows = [](const std::string& s) { return collect_lines(s); };
  const auto ra = rows(a), rb = rows(b);
  for (std::size_t i = 0; i < std::max(ra.size(), rb.size()); ++i) {
    const std::string x = i < ra.size() ? ra[i] : "<none>", y = i < rb.size() ? rb[i] : "<none>";
    if (x != y) return "row " + std::to_string(i) + ":\n client [" + x + "]\n host   [" + y + "]";
  }
  return "no row differs";
}

constexpr const char* kWaitForGo = "while [ ! -e go ]; do sleep 0.02; done; ";

void touch(const std::string& path) { put_file(path, ""); }

TEST(SessionHostOutput, BurstSwitchesToRepaintsAndEndsWithACatchUp) {
  TempHome home;
  // `yes` output through the terminal: 78 characters and CR LF per line.
  // Lines as wide as the screen keep the emulator's work per byte low, so
  // even a slow, loaded machine reads faster than the direct-send budget.
  const std::string text(78, 'y');
  constexpr std::uint64_t kLines = 60000;
  const std::uint64_t total = kLines * 80 + 6;
  RunningHost host({.id = "o1",
                    .command = std::string(kWaitForGo) + "yes " + text + " | head -n " +
                               std::to_string(kLines) + "; printf 'done\\n'; exec sleep 600"});
  const Size size{80, 24};

  auto snap_client = HostTestClient::connect(host.socket_path());
  snap_client.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, std::nullopt, true));
  auto watcher = HostTestClient::connect(host.socket_path());
  watcher.hello(make_hello(ClientRole::kWatcher, ClientKind::kDaemon));
  auto plain = HostTestClient::connect(host.socket_path());
  plain.hello(make_hello(ClientRole::kInteractive, ClientKind::kDaemon));

  Reader s(std::move(snap_client), size);
  Reader w(std::move(watcher), size);
  touch(home.path() + "/go");
  // The stream is through once it has reached the last byte and the repaint
  // that ends the burst has come: a screen repaint may carry the last byte
  // 33 ms before the catch-up follows it.
  for (Reader* r : {&s, &w}) {
    ASSERT_TRUE(wait_until(
        [&] {
          return r->with([&](StreamView& v) {
            return v.reached() >= total && v.last_snapshot_history() > 0;
          });
        },
        120s));
  }

  const std::string host_view = host_screen(host.socket_path());
  ASSERT_NE(host_view.find("done"), std::string::npos);
  for (Reader* r : {&s, &w}) {
    r->with([&](StreamView& v) {
      EXPECT_EQ(v.reached(), total);
      EXPECT_TRUE(v.errors().empty());
      // Light output at first, then repaints: most of the bytes never
      // travelled as Output frames.
      EXPECT_GT(v.outputs(), 0u);
      EXPECT_GE(v.snapshots_after_output(), 2u);
      EXPECT_LT(v.direct_bytes(), total / 4);
      EXPECT_EQ(v.screen(), host_view);
    });
  }
  // Whoever asked for neither a snapshot nor to watch gets no output at all.
  for (const auto& f : plain.round_trip()) {
    EXPECT_NE(f.type, FrameType::kOutput);
    EXPECT_NE(f.type, FrameType::kSnapshot);
  }
}

TEST(SessionHostOutput, LightOutputArrivesAsItCame) {
  TempHome home;
  RunningHost host({.id = "o2",
                    .command = std::string(kWaitForGo) +
                               "for i in 1 2 3 4 5 6 7 8; do printf 'line %s\\n' $i; sleep 0.05; "
                               "done; exec sleep 600"});
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true));
  StreamView view({80, 24});
  view.take(c.expect(FrameType::kSnapshot));
  touch(home.path() + "/go");
  std::string seen;
  while (seen.find("line 8\r\n") == std::string::npos) {
    auto f = c.next();
    ASSERT_TRUE(f) << "stream ended early: " << seen;
    ASSERT_EQ(f->type, FrameType::kOutput) << "light output is never repainted";
    view.take(*f);
    seen += protocol::parse_output(f->payload)->bytes;
  }
  EXPECT_EQ(seen, "line 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\nline 6\r\nline 7\r\nline 8\r\n");
  EXPECT_EQ(view.reached(), seen.size());
}

// A coloured line as wide as the screen: every cell changes colour, so each
// repaint is large and a client that stops reading falls behind quickly.
std::string colour_flood(int cols) {
  return "line=$(i=0; while [ $i -lt " + std::to_string(cols / 2) +
         " ]; do printf '\\033[31mx\\033[32my'; i=$((i+1)); done); " + kWaitForGo +
         "while [ ! -e stop ]; do printf '%s\\n' \"$line\"; done; printf 'done\\n'; exec sleep 600";
}

TEST(SessionHostOutput, SlowClientIsResyncedThenDroppedWhileAFastOneKeepsUp) {
  TempHome home;
  const std::string log = home.path() + "/host.log";
  const Size size{300, 100};
  RunningHost host({.id = "o3",
                    .command = colour_flood(size.cols),
                    .extra = {"--cols", "300", "--rows", "100"},
                    .env = {{"QUARLO_SESSION_HOST_LOG", log}}});
  auto slow = HostTestClient::connect(host.socket_path());
  slow.hello(make_hello(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true));
  auto fast_client = HostTestClient::connect(host.socket_path());
  fast_client.hello(make_hello(ClientRole::kWatcher, ClientKind::kPhone, std::nullopt, true));
  Reader fast(std::move(fast_client), size);
  StreamView slow_view(size);
  touch(home.path() + "/go");

  auto fast_bytes = [&] { return fast.with([](StreamView& v) { return v.output_bytes(); }); };
  // While the slow client reads nothing, the fast one receives more than
  // the slow one's output bound and socket buffers can hold, plus its own
  // lag: the slow one has fallen behind for certain.
  auto fall_behind = [&] {
    const auto mark = fast_bytes();
    ASSERT_TRUE(wait_until(
        [&] { return fast_bytes() >= mark + 2 * session_host::kMaxQueuedOutput; }, 60s));
  };
  auto log_has = [&](const std::string& needle) {
    return file_text(log).find(needle) != std::string::npos;
  };

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    fall_behind();
    // Reading again lets the writer go on: it drops what was queued and
    // sends one snapshot in its place.
    ASSERT_TRUE(wait_until(
        [&] {
          while (auto f = slow.next(10ms)) slow_view.take(*f);
          return log_has("count=" + std::to_string(round));
        },
        30s));
  }
  fall_behind();
  ASSERT_TRUE(slow.wait_closed(30s));
  const auto& last = slow.frames_before_close();
  ASSERT_FALSE(last.empty());
  ASSERT_EQ(last.back().type, FrameType::kError);
  EXPECT_EQ(last.back().payload, R"({"code":"slow_client","msg":"client cannot keep up","fatal":true})");
  for (const auto& f : last)
    if (f.type != FrameType::kError) slow_view.take(f);
  EXPECT_TRUE(log_has(" slow_client key=")) << file_text(log);
  EXPECT_TRUE(log_has(" resyncs=3")) << file_text(log);
  // Its first snapshot and one in place of what it missed at each resync;
  // the stream it saw stayed whole throughout.
  EXPECT_GE(slow_view.snapshots(), 3u);

  // The fast client never noticed: its stream goes on, whole, to the end.
  const auto after_drop = fast_bytes();
  ASSERT_TRUE(wait_until([&] { return fast_bytes() > after_drop + 1000000; }, 60s));
  touch(home.path() + "/stop");
  ASSERT_TRUE(wait_until(
      [&] {
        return fast.with([](StreamView& v) { return v.screen().find("done") != std::string::npos; });
      },
      60s));
  EXPECT_FALSE(fast.closed());
  const std::string host_view = host_screen(host.socket_path());
  const bool same =
      wait_until([&] { return fast.with([](StreamView& v) { return v.screen(); }) == host_view; });
  fast.with([&](StreamView& v) {
    EXPECT_TRUE(same) << "reached " << v.reached() << ", snapshots " << v.snapshots() << ", outputs "
                      << v.outputs() << "\n"
                      << first_difference(v.screen(), host_view);
    EXPECT_TRUE(v.errors().empty());
  });
}

// A client that joins while the program's last write ended inside an escape
// sequence gets a snapshot from before that sequence, and the sequence
// whole after it: its screen never shows the sequence's remains as text.
TEST(SessionHostOutput, ASnapshotNeverFallsInsideACutSequence) {
  TempHome home;
  RunningHost host({.id = "o5",
                    .command = std::string(kWaitForGo) +
                               "printf 'a\\033[3'; while [ ! -e more ]; do sleep 0.02; done; "
                               "printf '1mred\\n'; exec sleep 600"});
  touch(home.path() + "/go");
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "a"));
  auto client = HostTestClient::connect(host.socket_path());
  client.hello(make_hello(ClientRole::kWatcher, ClientKind::kPhone, std::nullopt, true));
  const Size size{80, 24};
  StreamView view(size);
  view.take(client.expect(FrameType::kSnapshot));
  touch(home.path() + "/more");
  ASSERT_TRUE(wait_until(
      [&] {
        while (auto f = client.next(10ms)) view.take(*f);
        return view.screen().find("red") != std::string::npos;
      },
      10s));
  EXPECT_EQ(collect_lines(view.screen()).front(), "ared");
  EXPECT_EQ(view.screen(), host_screen(host.socket_path()));
}

TEST(SessionHostOutput, ClipboardTextsGoOnlyToClientsThatAskAndNeverWhenHuge) {
  TempHome home;
  auto osc52 = [](const std::string& text) {
    return "\x1b]52;c;" + base64_encode(text) + "\x07";
  };
  const std::string exact(protocol::kMaxClipboardBytes, 'e');
  const std::string over(protocol::kMaxClipboardBytes + 1, 'o');
  put_file(home.path() + "/clips", osc52("hello") + osc52(over) + osc52(exact) + osc52("bye"));
  RunningHost host(
      {.id = "o4", .command = std::string(kWaitForGo) + "cat clips; printf 'done\\n'; exec sleep 600"});
  auto taker = HostTestClient::connect(host.socket_path());
  taker.hello(make_hello(ClientRole::kInteractive, ClientKind::kDesktop, std::nullopt, false, true));
  auto other = HostTestClient::connect(host.socket_path());
  other.hello(make_hello(ClientRole::kAttach, ClientKind::kNative, std::nullopt, true, false));
  touch(home.path() + "/go");
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "done"));

  std::vector<std::string> texts;
  for (const auto& f : taker.round_trip()) {
    if (f.type != FrameType::kClipboard) continue;
    auto rec = json::decode<protocol::Clipboard>(f.payload);
    ASSERT_TRUE(rec.ok());
    auto bytes = base64_decode(rec->b64);
    ASSERT_TRUE(bytes.has_value());
    texts.emplace_back(bytes->begin(), bytes->end());
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "hello");
  EXPECT_EQ(texts[1], exact);
  EXPECT_EQ(texts[2], "bye");
  for (const auto& f : other.round_trip()) EXPECT_NE(f.type, FrameType::kClipboard);
}

// ---- a small output frame written by the thread that made it ----

struct SocketPair {
  UniqueFd near, far;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    near.reset(sv[0]);
    far.reset(sv[1]);
  }
  // What has arrived at the far end so far, without waiting.
  std::string arrived() {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(far.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

using session_host::kDirectWriteMax;
using session_host::WriterChannel;
using session_host::WriterMsg;

session_host::SharedFrame frame_of(std::string text) { return session_host::share_frame(std::move(text)); }

// A writer thread taking one message, as a client's writer does.
struct OneTake {
  std::optional<WriterMsg> got;
  std::thread thread;
  explicit OneTake(WriterChannel& ch) : thread([this, &ch] { got = ch.recv(); }) {}
  ~OneTake() {
    if (thread.joinable()) thread.join();
  }
};

TEST(WriterChannel, ASmallFrameGoesStraightOutOnlyWhileTheWriterWaitsIdle) {
  SocketPair s;
  WriterChannel ch;
  std::atomic<std::uint64_t> rest{0};
  using Direct = WriterChannel::Direct;
  // No writer waiting (it may be halfway through a frame): nothing is
  // written; the caller queues.
  EXPECT_EQ(ch.write_now_if_idle(s.near.get(), frame_of("early"), rest), Direct::kNotWritten);
  EXPECT_EQ(s.arrived(), "");

  OneTake writer(ch);
  Direct d = Direct::kNotWritten;
  ASSERT_TRUE(wait_until([&] {
    d = ch.write_now_if_idle(s.near.get(), frame_of("echo"), rest);
    return d != Direct::kNotWritten;
  }));
  EXPECT_EQ(d, Direct::kWritten);
  EXPECT_EQ(s.arrived(), "echo");
  // Too large for the direct way even now: the writer's business.
  EXPECT_EQ(ch.write_now_if_idle(s.near.get(), frame_of(std::string(kDirectWriteMax + 1, 'b')), rest),
            Direct::kNotWritten);
  EXPECT_EQ(s.arrived(), "");

  // The frame written was not queued as well: the writer's first message is
  // the next one sent.
  ASSERT_TRUE(ch.send(WriterMsg{WriterMsg::Kind::kFrame, frame_of("next"), true}));
  writer.thread.join();
  ASSERT_TRUE(writer.got);
  EXPECT_EQ(*writer.got->frame, "next");
  EXPECT_EQ(rest.load(), 0u);
}

TEST(WriterChannel, WhatDidNotFitIsQueuedFirstAndNeverAsDroppableOutput) {
  SocketPair s;
  int small = 1;
  ASSERT_EQ(::setsockopt(s.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // Part of the small buffer is taken, so a whole frame no longer fits.
  const std::string before(1000, '-');
  ASSERT_EQ(::send(s.near.get(), before.data(), before.size(), MSG_DONTWAIT), 1000);
  std::string text;
  for (std::size_t i = 0; text.size() < kDirectWriteMax; ++i) text += std::to_string(i) + ",";
  text.resize(kDirectWriteMax);

  WriterChannel ch;
  std::atomic<std::uint64_t> rest{0};
  OneTake writer(ch);
  using Direct = WriterChannel::Direct;
  Direct d = Direct::kNotWritten;
  ASSERT_TRUE(wait_until([&] {
    d = ch.write_now_if_idle(s.near.get(), frame_of(text), rest);
    return d != Direct::kNotWritten;
  }));
  ASSERT_EQ(d, Direct::kRestQueued);
  writer.thread.join();
  ASSERT_TRUE(writer.got);
  // Counted as control, which a resync keeps: dropping it would cut a frame.
  EXPECT_FALSE(writer.got->output);
  EXPECT_EQ(rest.load(), writer.got->frame->size());
  const std::string on_wire = s.arrived();
  ASSERT_GT(on_wire.size(), before.size());
  EXPECT_EQ(on_wire.substr(0, before.size()), before);
  EXPECT_EQ(on_wire.substr(before.size()) + *writer.got->frame, text);
}

// The socket check runs once a minute.
TEST(SessionHostSlow, DeletedSocketComesBack) {
  TempHome home;
  RunningHost host({.id = "o5"});
  const auto old_inode = session_host::socket_file_inode(host.socket_path());
  ASSERT_EQ(::unlink(host.socket_path().c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return ::access(host.socket_path().c_str(), F_OK) == 0; }, 75s));
  EXPECT_NE(session_host::socket_file_inode(host.socket_path()), old_inode);
  EXPECT_EQ(file_mode(host.socket_path()), 0600u);
  auto fresh = HostTestClient::connect(host.socket_path());
  EXPECT_EQ(fresh.hello(make_hello(ClientRole::kWatcher)).id, "o5");
}

}  // namespace
}  // namespace quarlo::test
