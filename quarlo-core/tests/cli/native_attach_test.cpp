// The terminal attach client: its frame and key rules called directly, then
// the real program on real terminals (tmux windows, or a pseudo-terminal of
// the test's own for byte-exact messages) against a real session host or a
// scripted one.
#include "attach/native_attach.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "lib/pseudo_terminal.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using cli::AttachAction;
using cli::AttachState;
using protocol::FrameType;
using protocol::HostFrame;
namespace text = cli::attach_text;

// ---- frame rules -----------------------------------------------------------------

HostFrame frame(FrameType type, std::string payload = {}) { return {type, std::move(payload)}; }

std::string welcome_payload(std::uint16_t major) {
  protocol::Welcome w;
  w.proto = {major, 0};
  w.id = "s1";
  w.size = {80, 24};
  return json::encode(w);
}

std::string snapshot_payload(std::uint64_t seq, std::string repaint) {
  protocol::SnapshotHeader h;
  h.cols = 80;
  h.rows = 24;
  h.seq = seq;
  h.modes = json::OrderedJson::object();
  auto f = protocol::encode_snapshot_frame(h, repaint);
  return f.substr(5);
}

std::string output_payload(std::uint64_t offset, std::string_view bytes) {
  return protocol::encode_output_frame(offset, bytes).substr(5);
}

std::string error_payload(std::string_view code, bool fatal) {
  return protocol::encode_error_frame(code, "", fatal).substr(5);
}

AttachAction end(std::string_view message, int status = 1) {
  return AttachAction::end(message, status);
}

TEST(AttachFrames, WelcomeErrorsAndEndings) {
  struct Case {
    const char* name;
    bool welcomed;
    HostFrame frame;
    std::vector<AttachAction> actions;
    bool welcomed_after;
  };
  const std::vector<Case> cases = {
      {"welcome 1.0", false, frame(FrameType::kWelcome, welcome_payload(1)), {}, true},
      {"welcome of major 2", false, frame(FrameType::kWelcome, welcome_payload(2)),
       {end(text::kOtherVersion)}, false},
      {"welcome that does not decode", false, frame(FrameType::kWelcome, "{}"),
       {end(text::kRefused)}, false},
      {"bad_version", false, frame(FrameType::kError, error_payload("bad_version", true)),
       {end(text::kOtherVersion)}, false},
      {"slow_client", true, frame(FrameType::kError, error_payload("slow_client", true)),
       {end(text::kFellBehind)}, true},
      {"non-fatal error once welcomed", true,
       frame(FrameType::kError, error_payload("not_pinner", false)), {}, true},
      {"non-fatal error before the welcome", false,
       frame(FrameType::kError, error_payload("not_pinner", false)), {end(text::kRefused)}, false},
      {"fatal error once welcomed", true,
       frame(FrameType::kError, error_payload("bad_frame", true)), {end(text::kRefused)}, true},
      {"error that does not decode", true, frame(FrameType::kError, "nope"),
       {end(text::kRefused)}, true},
      {"output before the welcome", false, frame(FrameType::kOutput, output_payload(0, "x")),
       {end(text::kRefused)}, false},
      {"exit", true, frame(FrameType::kExit, R"({"code":0,"signal":null})"),
       {end(text::kSessionEnded, 0)}, true},
      {"size change is ignored", true,
       frame(FrameType::kSizeChanged, R"({"cols":90,"rows":30,"by":"phone"})"), {}, true},
      {"unknown type", true, frame(static_cast<FrameType>(0x8D), "?"), {}, true},
      {"snapshot that does not decode", true,
       frame(FrameType::kSnapshot, std::string("\0\0\0\x09{}", 6)), {end(text::kRefused)},
       true},
      {"output shorter than its offset", true, frame(FrameType::kOutput, "1234567"),
       {end(text::kRefused)}, true},
      {"output whose end overflows", true,
       frame(FrameType::kOutput, output_payload(UINT64_MAX - 1, "ab")), {end(text::kRefused)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachState st;
    st.welcomed = c.welcomed;
    EXPECT_EQ(cli::handle_attach_frame(st, c.frame), c.actions);
    EXPECT_EQ(st.welcomed, c.welcomed_after);
  }
}

TEST(AttachFrames, OutputAfterASnapshotSkipsWhatTheSnapshotShows) {
  AttachState st;
  st.welcomed = true;
  // Without a position, output is shown whole.
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kOutput, output_payload(500, "ab"))),
            std::vector{AttachAction::write("ab")});
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kSnapshot, snapshot_payload(1000, "S"))),
            std::vector{AttachAction::write("S")});
  EXPECT_EQ(st.output_pos, 1000u);
  // 900 + 200 bytes: the first 100 are already on the screen.
  std::string chunk(100, 'a');
  chunk += std::string(100, 'b');
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kOutput, output_payload(900, chunk))),
            std::vector{AttachAction::write(std::string(100, 'b'))});
  EXPECT_EQ(st.output_pos, 1100u);
  // Wholly before the position: nothing.
  EXPECT_TRUE(
      cli::handle_attach_frame(st, frame(FrameType::kOutput, output_payload(800, "x"))).empty());
  EXPECT_TRUE(cli::handle_attach_frame(st, frame(FrameType::kOutput, output_payload(1099, "y")))
                  .empty());
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kOutput, output_payload(1100, "z"))),
            std::vector{AttachAction::write("z")});
}

TEST(AttachFrames, TheLeaveHintFollowsTheFirstRepaintOnly) {
  AttachState st;
  st.welcomed = true;
  st.leave_hint_due = true;
  st.last_size = protocol::Size{40, 10};
  const std::string hint =
      "\x1b" "7\x1b[10;1H\x1b[7m To leave and keep it running: press Ct\u2026\x1b[0m\x1b" "8";
  EXPECT_EQ(cli::leave_hint_bytes({40, 10}), hint);
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kSnapshot, snapshot_payload(10, "S"))),
            (std::vector{AttachAction::write("S"), AttachAction::write(hint)}));
  EXPECT_EQ(cli::handle_attach_frame(st, frame(FrameType::kSnapshot, snapshot_payload(20, "T"))),
            std::vector{AttachAction::write("T")});
}

TEST(AttachLeaveKeys, CtrlBackslashTwiceLeavesAndOnceGoesWithTheNextKey) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string sent;
    bool left;
  };
  const std::vector<Case> cases = {
      {"plain keys", {"abc"}, "abc", false},
      {"Ctrl-\\ then a", {"\x1c" "a"}, "\x1c" "a", false},
      {"Ctrl-\\ twice", {"\x1c\x1c"}, "", true},
      {"twice across two reads", {"x\x1c", "\x1c" "y"}, "x", true},
      {"keys before are sent, keys after dropped", {"ab\x1c\x1c" "cd"}, "ab", true},
      {"a lone Ctrl-\\ waits for the next read", {"\x1c", "", "b"}, "\x1c" "b", false},
      {"Ctrl-\\, a, Ctrl-\\ does not leave", {"\x1c" "a\x1c"}, "\x1c" "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachState st;
    std::string sent;
    for (const auto& chunk : c.chunks) {
      sent += cli::apply_leave_keys(st, chunk);
      if (st.leave_keys_done) break;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(st.leave_keys_done, c.left);
  }
  AttachState embedded;
  embedded.embedded = true;
  EXPECT_EQ(cli::apply_leave_keys(embedded, "\x1c\x1c"), "\x1c\x1c");
  EXPECT_FALSE(embedded.leave_keys_done);
}

TEST(AttachScreen, TheLastAlternateScreenSwitchDecidesEvenWhenCutBetweenChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool alt;
  };
  const std::vector<Case> cases = {
      {"1049 on", {"a\x1b[?1049hb"}, true},
      {"on then off", {"\x1b[?1049h..\x1b[?1049l"}, false},
      {"off then 47 on", {"\x1b[?1049l\x1b[?47h"}, true},
      {"1047 on cut after its first byte", {"xyz\x1b", "[?1047h"}, true},
      {"cut just before its last byte", {"\x1b[?1049", "h"}, true},
      {"on, then unrelated output keeps it", {"\x1b[?1049h", "plain text long enough"}, true},
      {"other private modes change nothing", {"\x1b[?25l\x1b[?1000h"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachState st;
    for (const auto& chunk : c.chunks) cli::track_alt_screen(st, chunk);
    EXPECT_EQ(st.alt_screen, c.alt);
    EXPECT_LE(st.output_tail.size(), 7u);
  }
}

TEST(AttachTerminalSize, FirstDescriptorWithAUsableSizeAnswers) {
  auto narrow = open_pty(1, 24);
  auto normal = open_pty(120, 40);
  auto huge = open_pty(1001, 40);
  ASSERT_TRUE(narrow && normal && huge);
  EXPECT_EQ(cli::read_terminal_size_of({narrow->slave.get(), normal->slave.get()}),
            (protocol::Size{120, 40}));
  EXPECT_EQ(cli::read_terminal_size_of({narrow->slave.get(), huge->slave.get(), -1}),
            std::nullopt);
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_EQ(cli::read_terminal_size_of({pipe->read.get()}), std::nullopt);
}

// ---- the program without a terminal ------------------------------------------------

TEST(NativeAttach, RefusalsBeforeTheTerminalIsTouched) {
  test::TempHome home;
  test::RunningHost host({.id = "s1"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"invalid id", {"native-attach", "--", "no/such id"}, {},
       "There is no session called no/such id.\n"},
      {"no such session", {"native-attach", "s2"}, {}, "There is no session called s2.\n"},
      {"socket that is not there", {"native-attach", "--socket", home.path() + "/x.sock", "s1"},
       {}, "There is no session called s1.\n"},
      {"inside the very session", {"native-attach", "s1"}, {{"QUARLO_NATIVE_SESSION", "s1"}},
       "You are already in this session.\n"},
      {"not from a terminal", {"native-attach", "s1"}, {{"QUARLO_NATIVE_SESSION", "s2"}},
       "Open sessions from a terminal window.\n"},
      // The output hub runs inside the session's own environment.
      {"embedded inside the session", {"native-attach", "--embedded", "--", "s1"},
       {{"QUARLO_NATIVE_SESSION", "s1"}}, "Open sessions from a terminal window.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::run_quarlo(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// ---- the program on a pseudo-terminal, against a scripted host -----------------------

std::vector<std::string> attach_argv(const std::string& socket, bool embedded = false) {
  std::vector<std::string> argv = {test::quarlo_bin(), "native-attach", "--socket", socket};
  if (embedded) argv.push_back("--embedded");
  argv.insert(argv.end(), {"--", "s1"});
  return argv;
}

std::string welcome_frame() {
  protocol::Welcome w;
  w.id = "s1";
  w.size = {80, 24};
  return protocol::encode_record_frame(FrameType::kWelcome, w);
}

std::string output_frame(std::uint64_t offset, std::string_view bytes) {
  return protocol::encode_output_frame(offset, bytes);
}

termios settings_of(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

bool is_raw(int fd) { return (settings_of(fd).c_lflag & ICANON) == 0; }

std::string reset_bytes(bool alt) {
  return std::string(alt ? cli::kAltScreenExit : "") + std::string(cli::kTerminalReset);
}

TEST(NativeAttachPty, HostAnswersEndTheRunWithExactMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // the answer to the Hello
    bool close = false;
    bool silent = false;
    std::string err;
    int status = 1;
    bool raw = false;  // the terminal was in raw mode, and is restored
  };
  auto welcome2 = [] {
    protocol::Welcome w;
    w.proto = {2, 0};
    w.id = "s1";
    return protocol::encode_record_frame(FrameType::kWelcome, w);
  }();
  auto error = [](std::string_view code, bool fatal) {
    return protocol::encode_error_frame(code, "", fatal);
  };
  auto exit_frame = protocol::encode_frame(FrameType::kExit, R"({"code":0,"signal":null})");
  const std::vector<Case> cases = {
      {"host of protocol 2", {welcome2}, false, false, std::string(text::kOtherVersion) + "\n"},
      {"bad_version", {error("bad_version", true)}, true, false,
       std::string(text::kOtherVersion) + "\n"},
      {"output before the welcome", {output_frame(0, "x")}, false, false,
       std::string(text::kRefused) + "\n"},
      {"closed before the welcome", {}, true, false,
       std::string(text::kConnectionClosed) + "\n"},
      {"no welcome within 5 s", {}, false, true, std::string(text::kRefused) + "\n"},
      {"slow_client", {welcome_frame(), error("slow_client", true)}, true, false,
       "\r\n" + std::string(text::kFellBehind) + "\n", 1, true},
      {"fatal error", {welcome_frame(), error("bad_frame", true)}, true, false,
       "\r\n" + std::string(text::kRefused) + "\n", 1, true},
      {"closed after the welcome", {welcome_frame()}, true, false,
       "\r\n" + std::string(text::kConnectionClosed) + "\n", 1, true},
      {"session ended, a non-fatal error passed over",
       {welcome_frame(), error("not_pinner", false), exit_frame}, false, false,
       "\r\n" + std::string(text::kSessionEnded) + "\n", 0, true},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHost host(dir.file("h" + std::to_string(n++) + ".sock"), "s1");
    if (c.silent) host.go_silent();
    host.on(FrameType::kHello, [&](const HostFrame&) {
      return test::FakeHost::Reply{c.frames, c.close};
    });
    test::PtyProcess p(attach_argv(host.path()));
    const termios before = settings_of(p.terminal());
    EXPECT_EQ(p.wait_exit(), c.status);
    EXPECT_EQ(p.err(), c.err);
    EXPECT_TRUE(test::same_settings(settings_of(p.terminal()), before));
    if (c.raw) {
      EXPECT_TRUE(p.wait_drawn(reset_bytes(false)));
    } else {
      EXPECT_EQ(p.drawn(), "");
    }
  }
}

TEST(NativeAttachPty, SignalsSendByeRestoreSilentlyAndExitWithTheirStatus) {
  test::TempDir dir;
  test::FakeHost host(dir.file("h.sock"), "s1");
  host.on(FrameType::kHello, [](const HostFrame&) {
    return test::FakeHost::Reply{{welcome_frame(), output_frame(0, "\x1b[?1049hALT")}, false};
  });
  int connection = 0;
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    test::PtyProcess p(attach_argv(host.path()));
    const termios before = settings_of(p.terminal());
    ASSERT_TRUE(p.wait_drawn("ALT"));
    EXPECT_TRUE(is_raw(p.terminal()));
    ::kill(p.pid(), sig);
    EXPECT_EQ(p.wait_exit(), 128 + sig);
    EXPECT_EQ(p.err(), "");
    // Left the alternate screen and reset the modes, nothing after.
    ASSERT_TRUE(p.wait_drawn(reset_bytes(true)));
    EXPECT_TRUE(p.drawn().ends_with(reset_bytes(true))) << p.drawn();
    EXPECT_TRUE(test::same_settings(settings_of(p.terminal()), before));
    EXPECT_TRUE(host.wait_for([&](const std::vector<test::FakeHost::Received>& r) {
      for (const auto& x : r)
        if (x.connection == connection && x.frame.type == FrameType::kBye) return true;
      return false;
    }));
    ++connection;
  }
}

TEST(NativeAttachPty, HelloSizeResizesOnlyOnChangeAndLeaveKeysDetach) {
  test::TempDir dir;
  test::FakeHost host(dir.file("h.sock"), "s1");
  host.on(FrameType::kHello, [](const HostFrame&) {
    return test::FakeHost::Reply{{welcome_frame(), output_frame(0, "up")}, false};
  });
  // Frames of one type among those received; wait_for hands its predicate
  // the list under the host's lock, so the predicates below use that list.
  auto frames_in = [](const auto& received, FrameType type) {
    std::vector<std::string> out;
    for (const auto& r : received)
      if (r.frame.type == type) out.push_back(r.frame.payload);
    return out;
  };
  auto frames_of = [&](FrameType type) { return frames_in(host.received(), type); };

  {
    // One column is no size: the Hello goes without one.
    test::PtyProcess narrow(attach_argv(host.path()), 1, 24);
    ASSERT_TRUE(narrow.wait_drawn("up"));
    auto hellos = frames_of(FrameType::kHello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].find("size"), std::string::npos) << hellos[0];
  }

  test::PtyProcess p(attach_argv(host.path()), 80, 24);
  ASSERT_TRUE(p.wait_drawn("up"));
  auto hello = json::decode<protocol::Hello>(frames_of(FrameType::kHello).back());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->role, protocol::ClientRole::kAttach);
  EXPECT_EQ(hello->kind, protocol::ClientKind::kNative);
  EXPECT_EQ(hello->pid, static_cast<std::uint32_t>(p.pid()));
  EXPECT_EQ(hello->size, (protocol::Size{80, 24}));
  EXPECT_TRUE(hello->snapshot);

  // The same size again sends nothing.
  ::kill(p.pid(), SIGWINCH);
  p.type("x");
  ASSERT_TRUE(host.wait_for([&](const auto& r) { return !frames_in(r, FrameType::kInput).empty(); }));
  EXPECT_TRUE(frames_of(FrameType::kResize).empty());
  ASSERT_TRUE(set_pty_size(p.terminal(), 100, 30));
  ::kill(p.pid(), SIGWINCH);
  ASSERT_TRUE(host.wait_for([&](const auto& r) { return !frames_in(r, FrameType::kResize).empty(); }));
  EXPECT_EQ(json::decode<protocol::Size>(frames_of(FrameType::kResize)[0]).value_or({}),
            (protocol::Size{100, 30}));

  p.type("\x1c" "b");
  p.type("y\x1c");
  p.type("\x1c" "z");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.err(), "\r\n" + std::string(text::kDetached) + "\n");
  std::string typed;
  for (const auto& in : frames_of(FrameType::kInput)) typed += in;
  EXPECT_EQ(typed, "x\x1c" "by");
  EXPECT_TRUE(
      host.wait_for([](const auto& r) { return r.back().frame.type == FrameType::kBye; }));
}

// ---- the program in tmux windows, against a real session host ---------------------

// The session's program: says "ready", then prints the bytes it reads in hex
// ("keys: 68 69"); "A" switches to the alternate screen with mouse reporting
// on and the cursor hidden; "q" ends it.
constexpr std::string_view kKeysProgram = R"(import os, tty
tty.setraw(0)
os.write(1, b"ready\r\n")
while True:
    b = os.read(0, 1024)
    if not b or b"q" in b:
        break
    if b"A" in b:
        os.write(1, b"\x1b[?1049h\x1b[?1000h\x1b[?25lALT\r\n")
    os.write(1, ("keys: " + " ".join("%02x" % c for c in b) + "\r\n").encode())
)";

class NativeAttachTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    test::put_file(dir_.file("keys.py"), kKeysProgram);
    host_.emplace(test::HostOptions{.id = "s1", .command = "exec /usr/bin/python3 " +
                                                           dir_.file("keys.py")});
    ASSERT_TRUE(test::wait_screen_contains(host_->socket_path(), "ready"));
    // A window that runs nothing shows the settings a fresh one starts with.
    tmux_.open("ref", "exec sleep 600");
    auto ref = tmux_.settings("ref");
    ASSERT_TRUE(ref);
    fresh_ = *ref;
  }

  // A window attached to s1 that shows the client's exit status at its end.
  void attach(const std::string& name, const std::string& options = "", int cols = 80,
              int rows = 24) {
    tmux_.open(name,
               test::quarlo_bin() + " native-attach " + options +
                   " s1; echo status=$?; exec sleep 600",
               cols, rows);
    ASSERT_TRUE(tmux_.wait_screen(name, "ready"));
  }

  // The bytes the session read, as hex digits, from the lines it printed.
  std::string typed(const std::string& name) {
    std::istringstream lines(tmux_.screen(name));
    std::string line, hex;
    while (std::getline(lines, line)) {
      if (line.rfind("keys: ", 0) != 0) continue;
      for (char c : line.substr(6))
        if (c != ' ') hex += c;
    }
    return hex;
  }

  bool restored(const std::string& name) {
    return test::wait_until([&] {
      auto now = tmux_.settings(name);
      return now && test::same_settings(*now, fresh_);
    });
  }

  protocol::Size host_size() {
    auto c = test::HostTestClient::connect(host_->socket_path());
    auto w = c.hello(test::make_hello(protocol::ClientRole::kWatcher));
    c.send(FrameType::kBye);
    return w.size;
  }

  test::TempHome home_;
  test::TempDir dir_;
  std::optional<test::RunningHost> host_;
  test::TmuxTerminal tmux_;
  termios fresh_{};
};

TEST_F(NativeAttachTmux, ShowsTheSessionRelaysKeysAndFollowsTheWindowSize) {
  // "ready" was printed before the attach: it comes with the snapshot.
  attach("a", "", 90, 20);
  EXPECT_TRUE(test::wait_until([&] { return host_size() == protocol::Size{90, 20}; }));
  // How to leave shows on the last row, after the repaint that cleared the
  // screen.
  EXPECT_TRUE(tmux_.wait_screen("a", "To leave and keep it running: press Ctrl-\\ twice."))
      << tmux_.screen("a");
  auto settings = tmux_.settings("a");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->c_lflag & (ICANON | ECHO | ISIG), 0u);

  tmux_.keys("a", {"hi"}, true);
  EXPECT_TRUE(tmux_.wait_screen("a", "keys: 68 69"));
  // A lone Ctrl-\ goes to the session together with the next key.
  tmux_.keys("a", {"C-\\"});
  tmux_.keys("a", {"a"}, true);
  EXPECT_TRUE(test::wait_until([&] { return typed("a") == "68691c61"; })) << typed("a");

  tmux_.resize("a", 100, 30);
  EXPECT_TRUE(test::wait_until([&] { return host_size() == protocol::Size{100, 30}; }));
}

TEST_F(NativeAttachTmux, TwoClientsShareOneScreenAndOneDetachingLeavesTheOtherGoing) {
  attach("a");
  attach("b");
  tmux_.keys("a", {"hi"}, true);
  ASSERT_TRUE(tmux_.wait_screen("a", "keys: 68 69"));
  ASSERT_TRUE(tmux_.wait_screen("b", "keys: 68 69"));
  EXPECT_EQ(tmux_.screen("a"), tmux_.screen("b"));

  tmux_.keys("a", {"C-\\", "C-\\"});
  EXPECT_TRUE(tmux_.wait_screen("a", std::string(text::kDetached) + "\nstatus=0"));
  EXPECT_TRUE(restored("a"));

  tmux_.keys("b", {"yo"}, true);
  EXPECT_TRUE(tmux_.wait_screen("b", "keys: 79 6f"));
  // The leave keys never reached the session.
  EXPECT_EQ(typed("b"), "6869796f");
  // The session's end ends the other.
  tmux_.keys("b", {"q"}, true);
  EXPECT_TRUE(tmux_.wait_screen("b", std::string(text::kSessionEnded) + "\nstatus=0"));
  EXPECT_TRUE(restored("b"));
}

TEST_F(NativeAttachTmux, KilledClientLeavesTheGuardToRestoreTheTerminal) {
  attach("a");
  pid_t client = tmux_.wait_child("a");
  pid_t guard = test::first_child(client);
  ASSERT_GT(guard, 0);
  auto cmdline = test::file_text("/proc/" + std::to_string(guard) + "/cmdline");
  EXPECT_NE(cmdline.find("native-attach-guard"), std::string::npos);
  tmux_.keys("a", {"A"}, true);
  ASSERT_TRUE(tmux_.wait_format("a", "#{alternate_on}#{mouse_any_flag}#{cursor_flag}", "110"));

  // The shell's status line may land on the alternate screen and vanish
  // with it: only the guard's work is looked at.
  ::kill(client, SIGKILL);
  EXPECT_TRUE(tmux_.wait_format("a", "#{alternate_on}#{mouse_any_flag}#{cursor_flag}", "001"));
  EXPECT_TRUE(restored("a"));
}

TEST_F(NativeAttachTmux, EmbeddedPassesTheLeaveKeysAndStartsNoGuard) {
  // As the output hub runs it: inside the session's environment.
  tmux_.open("e",
             "QUARLO_NATIVE_SESSION=s1 " + test::quarlo_bin() +
                 " native-attach --embedded -- s1; echo status=$?; exec sleep 600");
  ASSERT_TRUE(tmux_.wait_screen("e", "ready"));
  pid_t client = tmux_.wait_child("e");
  EXPECT_EQ(test::first_child(client), 0);

  tmux_.keys("e", {"C-\\", "C-\\"});
  EXPECT_TRUE(test::wait_until([&] { return typed("e") == "1c1c"; })) << typed("e");
  EXPECT_EQ(tmux_.screen("e").find("status="), std::string::npos);

  ::kill(client, SIGTERM);
  EXPECT_TRUE(tmux_.wait_screen("e", "status=143"));
  EXPECT_TRUE(restored("e"));
}

}  // namespace
}  // namespace quarlo
