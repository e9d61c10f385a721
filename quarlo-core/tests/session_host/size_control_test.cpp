// Who sizes the terminal: the election among connected clients and the
// deferred sizes, in this process with exact activity times; then against a
// real host, what the program in the terminal sees.
#include <gtest/gtest.h>

#include "session_host/size_control.h"
#include "support/host_harness.h"
#include "support/local_host.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using protocol::Size;

struct Member {
  ClientRole role;
  ClientKind kind;
  std::optional<Size> size;
  std::uint64_t last_input_at;
};

TEST(SizeElection, Table) {
  const Size start{80, 24};
  struct Case {
    std::string name;
    std::vector<Member> members;
    int exclude;                      // index into members, or -1
    std::optional<Size> applied;      // nothing: the size stays
    ClientKind by = ClientKind::kPhone;
  };
  const auto I = ClientRole::kInteractive;
  const auto W = ClientRole::kWatcher;
  const auto A = ClientRole::kAttach;
  const auto phone = ClientKind::kPhone;
  const auto desk = ClientKind::kDesktop;
  const auto daemon = ClientKind::kDaemon;
  const std::vector<Case> cases = {
      {"most recent input wins", {{I, phone, Size{100, 30}, 5}, {A, desk, Size{90, 20}, 9}}, -1,
       Size{90, 20}, desk},
      {"a tie goes to the later connection",
       {{A, desk, Size{90, 20}, 5}, {I, phone, Size{100, 30}, 5}}, -1, Size{100, 30}, phone},
      {"never activity at all: the later connection",
       {{I, phone, Size{100, 30}, 0}, {A, desk, Size{90, 20}, 0}}, -1, Size{90, 20}, desk},
      {"the daemon loses to a person however recent",
       {{I, phone, Size{100, 30}, 5}, {I, daemon, Size{70, 20}, 99}}, -1, Size{100, 30}, phone},
      {"the daemon alone sizes", {{I, daemon, Size{70, 20}, 1}}, -1, Size{70, 20}, daemon},
      {"an excluded person still keeps the daemon out",
       {{I, phone, Size{100, 30}, 5}, {I, daemon, Size{70, 20}, 99}}, 0, std::nullopt},
      {"the excluded client is never chosen",
       {{I, phone, Size{100, 30}, 9}, {A, desk, Size{90, 20}, 5}}, 0, Size{90, 20}, desk},
      {"watchers and clients without a size never size",
       {{W, phone, std::nullopt, 50}, {I, desk, std::nullopt, 60}, {I, phone, Size{60, 10}, 1}},
       -1, Size{60, 10}, phone},
      {"nobody sizes: nothing changes", {{W, desk, std::nullopt, 5}}, -1, std::nullopt},
      {"the chosen size is the current one: no frame",
       {{I, phone, start, 5}}, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHost h(start.cols, start.rows);
    std::vector<session_host::ClientPtr> clients;
    for (const auto& m : c.members) {
      auto cl = h.add_client(m.role, m.kind, m.size);
      cl->last_input_at = m.last_input_at;
      clients.push_back(cl);
    }
    session_host::reelect_size_driver(*h.state,
                                      c.exclude >= 0 ? clients[c.exclude]->id : 0);
    const Size want = c.applied.value_or(start);
    EXPECT_EQ(h.state->in.size, want);
    EXPECT_EQ(h.state->in.emu->size().cols, want.cols);
    EXPECT_EQ(h.state->in.emu->size().rows, want.rows);
    for (const auto& cl : clients) {
      auto frames = h.take_frames(*cl);
      if (!c.applied) {
        EXPECT_TRUE(frames.empty());
        continue;
      }
      // Every client hears of it, watchers included.
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].frame.type, FrameType::kSizeChanged);
      EXPECT_EQ(frames[0].frame.payload,
                json::encode(protocol::SizeChanged{want.cols, want.rows, c.by}));
    }
  }
}

TEST(SizeElection, PendingSizesFollowTheMode) {
  // Pinned: the pinner's pending size applies; another client's only
  // becomes its stored size.
  {
    LocalHost h(80, 24);
    auto a = h.add_client(ClientRole::kInteractive, ClientKind::kPhone, Size{80, 24});
    auto b = h.add_client(ClientRole::kAttach, ClientKind::kNative, Size{80, 24});
    h.state->in.size_mode = {true, a->id};
    a->pending_size = Size{100, 40};
    b->pending_size = Size{120, 50};
    b->last_input_at = 99;
    h.state->in.resize_due = session_host::Clock::now();
    session_host::apply_pending_sizes(*h.state);
    EXPECT_FALSE(h.state->in.resize_due);
    EXPECT_EQ(h.state->in.size, (Size{100, 40}));
    EXPECT_EQ(b->size, (Size{120, 50}));
    EXPECT_FALSE(a->pending_size);
    EXPECT_FALSE(b->pending_size);
    EXPECT_EQ(h.take_frames(*b).size(), 1u);
  }
  // Auto: the election decides, with the stored sizes now current.
  {
    LocalHost h(80, 24);
    auto a = h.add_client(ClientRole::kInteractive, ClientKind::kPhone, Size{80, 24});
    auto b = h.add_client(ClientRole::kAttach, ClientKind::kNative, Size{80, 24});
    a->last_input_at = 10;
    b->last_input_at = 20;
    b->pending_size = Size{120, 50};
    session_host::apply_pending_sizes(*h.state);
    EXPECT_EQ(h.state->in.size, (Size{120, 50}));
  }
  // The child has ended: nothing moves, the due time is cleared.
  {
    LocalHost h(80, 24);
    auto a = h.add_client(ClientRole::kInteractive, ClientKind::kPhone, Size{80, 24});
    a->pending_size = Size{120, 50};
    h.state->in.child.ended = true;
    h.state->in.resize_due = session_host::Clock::now();
    session_host::apply_pending_sizes(*h.state);
    EXPECT_FALSE(h.state->in.resize_due);
    EXPECT_EQ(h.state->in.size, (Size{80, 24}));
    EXPECT_TRUE(h.take_frames(*a).empty());
  }
}

// A shell that prints the terminal size each time a line is typed.
constexpr const char* kSizeReporter =
    "printf 'ready\\n'; while read -r l; do printf 'size=%s\\n' \"$(stty size)\"; done";

// Types Enter and waits for the size the program then reports.
bool program_reports(HostTestClient& typist, const std::string& socket, const std::string& size) {
  typist.send(FrameType::kInput, "\r");
  return wait_screen_contains(socket, "size=" + size);
}

TEST(SessionHostSize, TheProgramSeesWhatTheElectionDecides) {
  TempHome home;
  RunningHost host({.id = "z1", .command = kSizeReporter});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, Size{100, 30}));
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  EXPECT_TRUE(program_reports(a, host.socket_path(), "30 100"));

  a.send_record(FrameType::kResize, Size{120, 40});
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":120,"rows":40,"by":"phone"})");
  EXPECT_TRUE(program_reports(a, host.socket_path(), "40 120"));

  // A pin overrides whoever types.
  {
    auto b = HostTestClient::connect(host.socket_path());
    b.hello(make_hello(ClientRole::kAttach, ClientKind::kNative, Size{90, 20}));
    EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":90,"rows":20,"by":"native"})");
    b.send_record(FrameType::kResizePin, Size{70, 15});
    EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":70,"rows":15,"by":"native"})");
    EXPECT_TRUE(program_reports(a, host.socket_path(), "15 70"));
    a.send_record(FrameType::kResize, Size{110, 35});
    EXPECT_EQ(a.expect_error().code, "not_pinner");
    // The pinner leaves: the pin goes, and the most recently active
    // remaining client's size (the one stored while pinned) applies.
    b.send(FrameType::kBye);
    ASSERT_TRUE(b.wait_closed());
  }
  EXPECT_EQ(a.expect(FrameType::kSizeChanged).payload, R"({"cols":110,"rows":35,"by":"phone"})");
  EXPECT_TRUE(program_reports(a, host.socket_path(), "35 110"));
}

TEST(SessionHostSize, DeparturesAndReleasesReelect) {
  TempHome home;
  RunningHost host({.id = "z2"});
  auto phone = HostTestClient::connect(host.socket_path());
  phone.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, Size{100, 30}));
  phone.expect(FrameType::kSizeChanged);
  auto daemon = HostTestClient::connect(host.socket_path());
  daemon.hello(make_hello(ClientRole::kInteractive, ClientKind::kDaemon, Size{70, 20}));
  daemon.send(FrameType::kInput, "y");
  for (const auto& f : daemon.round_trip()) EXPECT_NE(f.type, FrameType::kSizeChanged);

  // The phone pins and releases while still connected: nobody else may
  // size but the daemon, which a person's presence keeps out.
  phone.send_record(FrameType::kResizePin, Size{60, 12});
  EXPECT_EQ(daemon.expect(FrameType::kSizeChanged).payload, R"({"cols":60,"rows":12,"by":"phone"})");
  phone.expect(FrameType::kSizeChanged);
  phone.send(FrameType::kReleasePin);
  for (const auto& f : phone.round_trip()) EXPECT_NE(f.type, FrameType::kSizeChanged);

  // A desktop arrives, then leaves: the phone's size comes back.
  {
    auto desk = HostTestClient::connect(host.socket_path());
    desk.hello(make_hello(ClientRole::kAttach, ClientKind::kDesktop, Size{90, 25}));
    EXPECT_EQ(phone.expect(FrameType::kSizeChanged).payload,
              R"({"cols":90,"rows":25,"by":"desktop"})");
    desk.send(FrameType::kBye);
    ASSERT_TRUE(desk.wait_closed());
  }
  EXPECT_EQ(phone.expect(FrameType::kSizeChanged).payload, R"({"cols":60,"rows":12,"by":"phone"})");
  EXPECT_EQ(daemon.expect(FrameType::kSizeChanged).payload,
            R"({"cols":90,"rows":25,"by":"desktop"})");
  EXPECT_EQ(daemon.expect(FrameType::kSizeChanged).payload, R"({"cols":60,"rows":12,"by":"phone"})");

  // Once the phone has gone, the daemon's size applies.
  phone.send(FrameType::kBye);
  ASSERT_TRUE(phone.wait_closed());
  EXPECT_EQ(daemon.expect(FrameType::kSizeChanged).payload, R"({"cols":70,"rows":20,"by":"daemon"})");
}

}  // namespace
}  // namespace quarlo::test
