// Connections to a real session host: who gets in, the Hello and its
// refusals, the first frames, and the socket check that brings a deleted
// socket back only while the session lives.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "lib/files.h"
#include "session_host/client.h"
#include "session_host/host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using protocol::Size;

class SessionHostConnect : public ::testing::Test {
 protected:
  TempHome home_;
  RunningHost host_{{.id = "c1"}};
  HostTestClient connect() { return HostTestClient::connect(host_.socket_path()); }
};

TEST_F(SessionHostConnect, RefusedHellos) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> reply;  // the fatal ErrorMsg payload, or a silent close
  };
  auto hello_with = [](const std::string& json) {
    return protocol::encode_frame(FrameType::kHello, json);
  };
  const std::vector<Case> cases = {
      {"length zero", be32_bytes(0) + "x", std::nullopt},
      {"length over 1 MiB", be32_bytes(1048577) + "\x01", R"({"code":"too_large","msg":"","fatal":true})"},
      {"not a Hello first", protocol::encode_frame(FrameType::kInput, "ls\n"),
       R"({"code":"hello_required","msg":"say Hello first","fatal":true})"},
      {"major 2",
       hello_with(R"({"proto":{"major":2,"minor":0},"role":"interactive","kind":"phone","pid":1,"snapshot":false})"),
       R"({"code":"bad_version","msg":"1.0","fatal":true})"},
      {"cols 1",
       hello_with(R"({"proto":{"major":1,"minor":0},"role":"interactive","kind":"phone","pid":1,"size":{"cols":1,"rows":24},"snapshot":false})"),
       R"({"code":"invalid_size","msg":"","fatal":true})"},
      {"rows 1001",
       hello_with(R"({"proto":{"major":1,"minor":0},"role":"interactive","kind":"phone","pid":1,"size":{"cols":80,"rows":1001},"snapshot":false})"),
       R"({"code":"invalid_size","msg":"","fatal":true})"},
      {"missing field",
       hello_with(R"({"proto":{"major":1,"minor":0},"role":"interactive","kind":"phone","snapshot":false})"),
       R"({"code":"bad_frame","msg":"missing field `pid`","fatal":true})"},
      {"unknown role",
       hello_with(R"({"proto":{"major":1,"minor":0},"role":"boss","kind":"phone","pid":1,"snapshot":false})"),
       std::string("bad_frame")},
  };
  for (const auto& c : cases) {
    auto cl = connect();
    cl.send_raw(c.bytes);
    ASSERT_TRUE(cl.wait_closed()) << c.name;
    const auto& got = cl.frames_before_close();
    if (!c.reply) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].type, FrameType::kError) << c.name;
    if (*c.reply == "bad_frame") {
      auto e = protocol::decode_error_msg(got[0].payload);
      ASSERT_TRUE(e.ok());
      EXPECT_EQ(e->code, "bad_frame") << c.name;
      EXPECT_TRUE(e->fatal);
      EXPECT_FALSE(e->msg.empty()) << c.name;
    } else {
      EXPECT_EQ(got[0].payload, *c.reply) << c.name;
    }
  }
  // The host is still there for everyone else.
  auto ok = connect();
  EXPECT_EQ(ok.hello(make_hello()).id, "c1");
}

TEST_F(SessionHostConnect, SilentClientIsClosedAfterTwoSeconds) {
  // Before the connect: the host's clock starts at its accept, which may
  // come before connect() returns here.
  auto start = std::chrono::steady_clock::now();
  auto cl = connect();
  ASSERT_TRUE(cl.wait_closed(std::chrono::seconds(6)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cl.frames_before_close().empty());
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

TEST_F(SessionHostConnect, AcceptedHellos) {
  // A newer minor version is fine.
  auto a = connect();
  a.send_raw(protocol::encode_frame(
      FrameType::kHello,
      R"({"proto":{"major":1,"minor":9},"role":"interactive","kind":"desktop","pid":7,"snapshot":false})"));
  a.expect(FrameType::kWelcome);
  // A second Hello is refused, without ending the connection.
  a.send_record(FrameType::kHello, make_hello());
  auto e = a.expect_error();
  EXPECT_EQ(e.code, "bad_frame");
  EXPECT_EQ(e.msg, "Hello already said");
  EXPECT_FALSE(e.fatal);
  a.round_trip();

  // A watcher's size is never used; a person's client that arrives with a
  // size gets the terminal sized to it, announced to everyone.
  auto w = connect();
  auto ww = w.hello(make_hello(ClientRole::kWatcher, ClientKind::kPhone, Size{100, 30}));
  EXPECT_EQ(ww.size, (Size{80, 24}));
  for (const auto& f : w.round_trip()) EXPECT_NE(f.type, FrameType::kSizeChanged);

  auto p = connect();
  auto pw = p.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, Size{100, 30}));
  EXPECT_EQ(pw.size, (Size{80, 24}));
  EXPECT_EQ(p.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  EXPECT_EQ(w.expect(FrameType::kSizeChanged).payload, R"({"cols":100,"rows":30,"by":"phone"})");
  EXPECT_EQ(connect().hello(make_hello()).size, (Size{100, 30}));

  // A Bye ends the connection.
  p.send(FrameType::kBye);
  EXPECT_TRUE(p.wait_closed());
}

TEST_F(SessionHostConnect, SnapshotFollowsTheWelcome) {
  auto c = connect();
  c.send_record(FrameType::kHello,
                make_hello(ClientRole::kAttach, ClientKind::kNative, Size{80, 24}, true));
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, FrameType::kWelcome);
  auto second = c.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, FrameType::kSnapshot);
  auto snap = protocol::parse_snapshot(second->payload);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->header.cols, 80);
  EXPECT_EQ(snap->header.rows, 24);
}

// A Hello and a Bye written at once (a question) are answered with the
// Welcome alone, as of that moment; anything else on the connection takes
// the ordinary way, with the same answers as before.
TEST_F(SessionHostConnect, AQuestionGetsTheWelcomeAloneAndAsOfNow) {
  const std::string hello = protocol::encode_record_frame(FrameType::kHello, make_hello());
  const std::string bye = protocol::encode_empty_frame(FrameType::kBye);
  const std::string newer_major = protocol::encode_frame(
      FrameType::kHello,
      R"({"proto":{"major":2,"minor":0},"role":"interactive","kind":"daemon","pid":1,"snapshot":false})");
  auto setter = connect();
  setter.hello(make_hello(ClientRole::kWatcher));
  struct Case {
    std::string name;
    std::string bytes;
    std::string later;  // sent after a pause
    std::vector<FrameType> before_close;
  };
  const std::vector<Case> cases = {
      {"hello and bye", hello + bye, "", {FrameType::kWelcome}},
      {"hello, then bye", hello, bye, {FrameType::kWelcome}},
      {"more after the bye", hello + bye + protocol::encode_frame(FrameType::kInput, "x"), "",
       {FrameType::kWelcome}},
      {"a second hello before the bye", hello + hello + bye, "", {FrameType::kWelcome, FrameType::kError}},
      {"a newer major", newer_major + bye, "", {FrameType::kError}},
      {"bye first", bye + hello, "", {FrameType::kError}},
      // The host remembers the last question it answered: the same bytes are
      // answered afresh, bytes that differ are judged again.
      {"the first question again", hello + bye, "", {FrameType::kWelcome}},
      {"a newer major right after it", newer_major + bye, "", {FrameType::kError}},
      {"its hello twice", hello + hello + bye, "", {FrameType::kWelcome, FrameType::kError}},
      {"the first question once more", hello + bye, "", {FrameType::kWelcome}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // Each answer is fresh: a change made just before shows in it.
    const std::string name = "round " + std::to_string(++round);
    setter.send_record(FrameType::kMetaSet, protocol::MetaSetBody{"name", name});
    setter.expect(FrameType::kMeta);
    auto q = connect();
    q.send_raw(c.bytes);
    if (!c.later.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      q.send_raw(c.later);
    }
    ASSERT_TRUE(q.wait_closed()) << c.name;
    std::vector<FrameType> types;
    for (const auto& f : q.frames_before_close()) types.push_back(f.type);
    EXPECT_EQ(types, c.before_close) << c.name;
    if (types.empty() || types[0] != FrameType::kWelcome) continue;
    auto w = json::decode<protocol::Welcome>(q.frames_before_close()[0].payload);
    ASSERT_TRUE(w.ok()) << c.name;
    EXPECT_EQ(w->id, "c1") << c.name;
    EXPECT_EQ(w->meta.at("name"), name) << c.name;
  }
  // The question's Welcome is the one an ordinary connection gets.
  auto asked = ask_welcome(host_.socket_path(), daemon_hello());
  ASSERT_TRUE(asked.ok()) << asked.error().describe();
  auto held = connect();
  const auto ordinary = held.hello(daemon_hello());
  EXPECT_EQ(json::dump(json::to_json(*asked)), json::dump(json::to_json(ordinary)));
  // Questions leave no client behind and take no place: with the class
  // full, a question is still answered and the class still refuses more.
  std::vector<HostTestClient> full;  // with `setter` and `held`, the class's 64 places
  for (int i = 0; i < 62; ++i) {
    full.push_back(connect());
    full.back().hello(make_hello(ClientRole::kWatcher, ClientKind::kPhone));
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ask_welcome(host_.socket_path(), daemon_hello()).ok()) << i;
  auto refused = connect();
  refused.send_record(FrameType::kHello, make_hello());
  ASSERT_TRUE(refused.wait_closed());
  EXPECT_TRUE(refused.frames_before_close().empty());
}

TEST_F(SessionHostConnect, ConnectionBudgetPerClass) {
  // The test program is not the host's program file: all of these are of
  // the other class.
  std::vector<HostTestClient> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(connect());
    held.back().hello(make_hello(ClientRole::kWatcher, ClientKind::kPhone));
  }
  auto extra = connect();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(extra.wait_closed(std::chrono::seconds(5)));
  EXPECT_TRUE(extra.frames_before_close().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // Leaving frees a place.
  held.back().send(FrameType::kBye);
  ASSERT_TRUE(held.back().wait_closed());
  held.pop_back();
  EXPECT_TRUE(wait_until([&] {
    auto again = connect();
    // The host may still be counting the one that left: then it hangs up.
    if (!again.try_send_raw(protocol::encode_record_frame(FrameType::kHello, make_hello())))
      return false;
    auto f = again.next(std::chrono::seconds(3));
    return f && f->type == FrameType::kWelcome;
  }));
}

// A peer of another user: as root, a child connects with its effective user
// switched away (the file-system user stays root so the private run
// directory can still be crossed; the host sees the effective user).
TEST_F(SessionHostConnect, OtherUserIsClosedWithoutReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string path = host_.socket_path();
  const std::string hello = protocol::encode_record_frame(FrameType::kHello, make_hello());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(65534, 65534, 0) != 0) ::_exit(10);
    ::setfsuid(0);
    auto fd = unix_connect(path);
    if (!fd) ::_exit(11);
    (void)send_all(fd->get(), hello);
    timeval tv{5, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    ssize_t n = ::recv(fd->get(), b, sizeof b, 0);
    // Closed with nothing said: end of stream (or a reset).
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(connect().hello(make_hello()).id, "c1");
}

// The socket check runs inside a host; here it runs against a state built
// in this process, so each branch can be set up exactly.
TEST(SessionHostSocketCheck, RecreatesOnlyWhileTheSessionLives) {
  TempDir dir;
  auto state = std::make_shared<session_host::HostState>();
  state->id = "k1";
  state->socket_path = dir.file("k1.sock");
  state->in.emu = std::make_unique<emu::Emulator>(80, 24);
  state->in.size = {80, 24};
  auto first = session_host::bind_host_socket(state->socket_path);
  ASSERT_TRUE(first.ok());
  state->socket_inode = session_host::socket_file_inode(state->socket_path);
  const auto original = state->socket_inode.load();

  // Present and ours: nothing to do.
  session_host::check_socket_file(state);
  EXPECT_EQ(state->socket_inode.load(), original);

  // Ending has begun: a removed socket stays removed.
  ::unlink(state->socket_path.c_str());
  {
    std::lock_guard lk(state->socket_mu);
    state->ending = true;
  }
  session_host::check_socket_file(state);
  EXPECT_NE(::access(state->socket_path.c_str(), F_OK), 0);
  state->ending = false;

  // The child has ended, or a kill was asked for: likewise.
  state->in.child.ended = true;
  session_host::check_socket_file(state);
  EXPECT_NE(::access(state->socket_path.c_str(), F_OK), 0);
  state->in.child.ended = false;
  state->kill_flag = true;
  session_host::check_socket_file(state);
  EXPECT_NE(::access(state->socket_path.c_str(), F_OK), 0);
  state->kill_flag = false;

  // Another host's socket at the path is left alone.
  {
    auto other = session_host::bind_host_socket(state->socket_path);
    ASSERT_TRUE(other.ok());
    auto other_inode = session_host::socket_file_inode(state->socket_path);
    session_host::check_socket_file(state);
    EXPECT_EQ(session_host::socket_file_inode(state->socket_path), other_inode);
    EXPECT_EQ(state->socket_inode.load(), original);
    ::unlink(state->socket_path.c_str());
  }

  // Vanished while the session lives: bound again, and served.
  session_host::check_socket_file(state);
  ASSERT_EQ(::access(state->socket_path.c_str(), F_OK), 0);
  EXPECT_NE(state->socket_inode.load(), original);
  EXPECT_EQ(state->socket_inode.load(), session_host::socket_file_inode(state->socket_path));
  EXPECT_EQ(file_mode(state->socket_path), 0600u);
  auto c = HostTestClient::connect(state->socket_path);
  EXPECT_EQ(c.hello(make_hello()).id, "k1");
}

}  // namespace
}  // namespace quarlo::test
