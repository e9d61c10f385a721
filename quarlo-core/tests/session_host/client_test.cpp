#include "session_host/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/run_dir.h"
#include "support/fake_host.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using protocol::FrameType;
using protocol::HostFrame;
using test::FakeHost;

std::optional<std::string> no_fs_type(const std::string&) { return std::nullopt; }

// A temporary home whose run directory is ready for one session's socket.
class HostClientTest : public ::testing::Test {
 protected:
  HostClientTest() {
    auto env = run_dir_env();
    if (!env) throw std::runtime_error("no HOME");
    auto dir = prepare_run_dir(*env, id_, no_fs_type);
    if (!dir) throw std::runtime_error(dir.error());
    socket_ = session_socket_path(*dir, id_);
  }

  test::TempHome home_;
  const std::string id_ = "s-1";
  std::string socket_;
};

template <class T>
std::string expect_failed(const Result<T, HostConnectError>& r) {
  if (r) return "<connected>";
  if (r.error().kind != HostConnectError::Kind::kFailed) return "<" + r.error().describe() + ">";
  return r.error().text;
}

// The two ways of saying Hello: a kept connection, and a question that says
// Bye at once.
using Asking = std::function<std::string(const std::string& socket)>;
const std::vector<std::pair<const char*, Asking>>& both_ways() {
  static const std::vector<std::pair<const char*, Asking>> ways = {
      {"connect_and_hello",
       [](const std::string& s) { return expect_failed(connect_and_hello(s, daemon_hello())); }},
      {"ask_welcome",
       [](const std::string& s) { return expect_failed(ask_welcome(s, daemon_hello())); }},
  };
  return ways;
}

TEST_F(HostClientTest, HandshakeSendsTheHelloAndKeepsTheWelcome) {
  FakeHost host(socket_, id_);
  protocol::Welcome w = host.welcome();
  w.child_pid = 4321;
  w.size = {132, 43};
  w.meta["name"] = "build";
  w.proto = {2, 7};  // the client takes any version the host names
  host.set_welcome(w);

  protocol::Hello hello;
  hello.role = protocol::ClientRole::kAttach;
  hello.kind = protocol::ClientKind::kNative;
  hello.pid = 77;
  hello.size = protocol::Size{100, 30};
  hello.snapshot = true;
  auto conn = connect_session(id_, hello);
  ASSERT_TRUE(conn) << conn.error().describe();
  EXPECT_EQ(conn->welcome().id, id_);
  EXPECT_EQ(conn->welcome().child_pid, 4321u);
  EXPECT_EQ(conn->welcome().size, (protocol::Size{132, 43}));
  EXPECT_EQ(conn->welcome().meta.at("name"), "build");
  EXPECT_EQ(conn->welcome().host_version, "0.0.0-fake");
  EXPECT_EQ(conn->welcome().proto.major, 2u);

  close_connection(*conn);
  ASSERT_TRUE(host.wait_closed(1));
  auto got = host.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame.type, FrameType::kHello);
  EXPECT_EQ(
      got[0].frame.payload,
      R"({"proto":{"major":1,"minor":0},"role":"attach","kind":"native","pid":77,"size":{"cols":100,"rows":30},"snapshot":true})");
  EXPECT_EQ(got[1].frame.type, FrameType::kBye);
  EXPECT_EQ(got[1].frame.payload, "");
}

TEST_F(HostClientTest, TheDaemonSaysItsOwnHello) {
  FakeHost host(socket_, id_);
  auto conn = open_daemon_connection(id_);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(host.wait_for([](const auto& r) { return !r.empty(); }));
  EXPECT_EQ(host.received()[0].frame.payload,
            R"({"proto":{"major":1,"minor":0},"role":"interactive","kind":"daemon","pid":)" +
                std::to_string(::getpid()) + R"(,"snapshot":false})");
  close_connection(*conn);
}

TEST_F(HostClientTest, FramesBeforeTheWelcomeAreSkipped) {
  FakeHost host(socket_, id_);
  host.set_greeting(protocol::encode_output_frame(0, "before the Hello"));
  host.on(FrameType::kHello, [&](const HostFrame&) {
    return FakeHost::Reply{{protocol::encode_output_frame(16, "early"),
                            protocol::encode_frame(FrameType::kMeta, "{}"),
                            protocol::encode_empty_frame(static_cast<FrameType>(0x8D)),
                            protocol::encode_record_frame(FrameType::kWelcome, host.welcome())}};
  });
  auto conn = connect_and_hello(socket_, daemon_hello());
  ASSERT_TRUE(conn) << conn.error().describe();
  EXPECT_EQ(conn->welcome().id, id_);
  close_connection(*conn);
}

TEST_F(HostClientTest, HandshakeRefusalsAndBrokenAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    bool close;
    const char* failed;
  } cases[] = {
      {"refused Hello",
       {protocol::encode_error_frame("bad_version", "1.0", true)},
       true,
       "bad_version: 1.0"},
      {"error body that does not decode",
       {protocol::encode_frame(FrameType::kError, "{\"msg\":\"x\"}")},
       true,
       "internal: "},
      {"Welcome that does not decode",
       {protocol::encode_frame(FrameType::kWelcome, R"({"proto":[1,0],"size":[80,24]})")},
       false,
       "bad_frame: missing field `id`"},
      {"host closes without a word", {}, true, "unexpected end of stream"},
      {"length of zero", {std::string(4, '\0')}, false, "bad_frame"},
      {"oversized length",
       {std::string("\x00\x10\x00\x01", 4)},
       false,
       "too_large (1048577 bytes)"},
  };
  for (const auto& [way, ask] : both_ways()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      FakeHost host(socket_, id_);
      host.on(FrameType::kHello, [&](const HostFrame&) { return FakeHost::Reply{c.reply, c.close}; });
      EXPECT_EQ(ask(socket_), c.failed);
    }
  }

  // The daemon's connection reports a refusal with the same text.
  FakeHost host(socket_, id_);
  host.on(FrameType::kHello,
          [](const HostFrame&) { return FakeHost::error_reply("bad_version", "1.0", true); });
  auto daemon = open_daemon_connection(id_);
  ASSERT_FALSE(daemon);
  ASSERT_TRUE(daemon.error().is<SessionEngineError::Refused>());
  EXPECT_EQ(daemon.error().text(), "the session engine refused (None): bad_version: 1.0");
}

TEST_F(HostClientTest, AWelcomeForAnotherSessionIsNotFound) {
  FakeHost host(socket_, "someone-else");
  auto conn = connect_session(id_, daemon_hello());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, HostConnectError::Kind::kNotFound);
  ASSERT_TRUE(host.wait_closed(1));  // the connection was closed, not kept

  auto daemon = open_daemon_connection(id_);
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().text(), "the session engine refused (None): can't find session: s-1");
}

TEST_F(HostClientTest, AHostThatNeverAnswersIsGivenUpAfterTheLimit) {
  for (const auto& [way, ask] : both_ways()) {
    SCOPED_TRACE(way);
    FakeHost host(socket_, id_);
    host.go_silent();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(socket_), errno_text(EAGAIN));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, kHostIoTimeout - std::chrono::milliseconds(100));
    // The Hello did arrive; the host just kept quiet.
    ASSERT_TRUE(test::wait_until([&] { return !host.received_types().empty(); }));
    EXPECT_EQ(host.received_types().front(), FrameType::kHello);
  }
}

TEST_F(HostClientTest, MissingStaleAndInvalidSockets) {
  // No host at all.
  auto none = connect_session(id_, daemon_hello());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, HostConnectError::Kind::kNotFound);
  auto none_direct = connect_and_hello(socket_, daemon_hello());
  ASSERT_FALSE(none_direct);
  EXPECT_EQ(none_direct.error().kind, HostConnectError::Kind::kNotFound);

  // A socket file nobody listens on any more: refused, with its path.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::chmod(socket_.c_str(), 0600);
    ::close(fd);
  }
  auto stale = connect_session(id_, daemon_hello());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, HostConnectError::Kind::kRefused);
  EXPECT_EQ(stale.error().path, socket_);
  auto daemon = open_daemon_connection(id_);
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().text(), "the session engine refused (None): can't find session: s-1");

  // Ids that could never name a socket.
  for (const std::string& bad :
       std::vector<std::string>{"", "a/b", "x y", std::string(65, 'a'), "caf\xC3\xA9"}) {
    auto r = connect_session(bad, daemon_hello());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, HostConnectError::Kind::kNotFound) << bad;
    auto d = open_daemon_connection(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().text(), "unsafe session id: " + bad);
  }
  // 64 characters is still an id: it is looked for, not refused.
  EXPECT_EQ(open_daemon_connection(std::string(64, 'a')).error().text(),
            "the session engine refused (None): can't find session: " + std::string(64, 'a'));

  // Without a home there is no run directory to look in.
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(expect_failed(connect_session(id_, daemon_hello())), "no HOME");
  EXPECT_EQ(open_daemon_connection(id_).error().text(),
            "the session engine refused (None): no HOME");
}

TEST(HostClient, SocketPathLengthLimit) {
  test::TempDir dir;
  std::string base = dir.path() + "/";
  std::string at_limit = base + std::string(103 - base.size(), 'p');
  ASSERT_EQ(at_limit.size(), 103u);
  FakeHost host(at_limit, "s-1");
  auto fd = unix_connect(at_limit);
  ASSERT_TRUE(fd) << fd.error().text;
  int flags = ::fcntl(fd->get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);

  for (std::string bad : {at_limit + "q", base + std::string("a\0b", 3)}) {
    auto r = unix_connect(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::kInvalidInput);
    EXPECT_EQ(r.error().text, "socket path too long");
  }
  EXPECT_EQ(expect_failed(connect_and_hello(at_limit + "q", daemon_hello())),
            "socket path too long");
}

TEST(HostClient, ASocketOfAnotherUserIsNotFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  std::string path = dir.file("other.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  auto ready = make_pipe();
  ASSERT_TRUE(ready);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 4) != 0)
      ::_exit(3);
    char b = 1;
    if (::write(ready->write.get(), &b, 1) != 1) ::_exit(4);
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) ::_exit(0);
      // Answer like a host would, so only the user check can refuse it.
      char buf[4096];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  ready->write.reset();
  char b = 0;
  ASSERT_EQ(::read(ready->read.get(), &b, 1), 1);

  auto conn = connect_and_hello(path, daemon_hello());
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, HostConnectError::Kind::kNotFound);
}

TEST_F(HostClientTest, InputIsSentInConfirmedPiecesThenBye) {
  FakeHost host(socket_, id_);
  std::string input(150000, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + i / 256);
  auto sent = send_session_input(id_, input);
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(host.wait_closed(1));

  using enum FrameType;
  EXPECT_EQ(host.received_types(),
            (std::vector<FrameType>{kHello, kInput, kPing, kInput, kPing, kInput, kPing, kBye}));
  auto got = host.received();
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const auto& r : got) {
    if (r.frame.type == kInput) {
      sizes.push_back(r.frame.payload.size());
      joined += r.frame.payload;
    }
    if (r.frame.type == kPing) {
      EXPECT_EQ(r.frame.payload, R"({"n":1})");
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(joined, input);
}

TEST_F(HostClientTest, EmptyInputSendsOnlyBye) {
  FakeHost host(socket_, id_);
  ASSERT_TRUE(send_session_input(id_, ""));
  ASSERT_TRUE(host.wait_closed(1));
  EXPECT_EQ(host.received_types(), (std::vector<FrameType>{FrameType::kHello, FrameType::kBye}));
}

TEST_F(HostClientTest, ARefusedPieceStopsTheRest) {
  FakeHost host(socket_, id_);
  host.on(FrameType::kInput, [](const HostFrame&) {
    return FakeHost::error_reply("exited", "the session has ended", false);
  });
  auto sent = send_session_input(id_, std::string(200000, 'x'));
  ASSERT_FALSE(sent);
  ASSERT_TRUE(sent.error().is<SessionEngineError::Refused>());
  EXPECT_EQ(sent.error().get<SessionEngineError::Refused>()->message, "exited");
  EXPECT_EQ(sent.error().text(), "the session engine refused (None): exited");
  ASSERT_TRUE(host.wait_closed(1));
  EXPECT_EQ(host.received_types(), (std::vector<FrameType>{FrameType::kHello, FrameType::kInput,
                                                           FrameType::kPing, FrameType::kBye}));

  EXPECT_EQ(send_session_input("no/such", "x").error().text(), "unsafe session id: no/such");
  EXPECT_EQ(send_session_input("absent", "x").error().text(),
            "the session engine refused (None): can't find session: absent");
}

TEST_F(HostClientTest, SendConfirmedKeepsTheFirstErrorCodeUntilThePong) {
  FakeHost host(socket_, id_);
  host.on(FrameType::kMetaSet, [](const HostFrame& f) {
    if (f.payload.find("\"bad\"") == std::string::npos) return FakeHost::Reply{};
    return FakeHost::Reply{{protocol::encode_frame(FrameType::kMeta, "{}"),
                            protocol::encode_error_frame("invalid_meta", "bad", false),
                            protocol::encode_output_frame(3, "abc"),
                            protocol::encode_error_frame("forbidden", "", false)}};
  });
  host.on(FrameType::kClients, [](const HostFrame&) {
    return FakeHost::Reply{{protocol::encode_frame(FrameType::kError, "not json")}};
  });
  auto conn = open_daemon_connection(id_);
  ASSERT_TRUE(conn) << conn.error().text();

  auto meta = [](std::string key) {
    return protocol::encode_record_frame(FrameType::kMetaSet, protocol::MetaSetBody{key, true});
  };
  auto first = send_confirmed(*conn, meta("bad"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "invalid_meta");
  // Every frame of that answer was read up to its Pong: the next request
  // starts clean.
  EXPECT_TRUE(send_confirmed(*conn, meta("good")));

  auto broken = send_confirmed(*conn, protocol::encode_empty_frame(FrameType::kClients));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("bad_frame: ")) << broken.error();
  close_connection(*conn);
  ASSERT_TRUE(host.wait_closed(1));

  using enum FrameType;
  EXPECT_EQ(host.received_types(), (std::vector<FrameType>{kHello, kMetaSet, kPing, kMetaSet, kPing,
                                                           kClients, kPing, kBye}));
}

TEST_F(HostClientTest, ReadFrameReassemblesAndSplitsTheStream) {
  FakeHost host(socket_, id_);
  std::string big(protocol::kMaxFramePayload - 8, 'B');
  host.on(FrameType::kInfo, [&](const HostFrame&) {
    // Several frames in one write, one of them the largest there can be.
    return FakeHost::Reply{
        {protocol::encode_output_frame(0, "one") + protocol::encode_output_frame(3, big) +
         protocol::encode_record_frame(FrameType::kInfoReply,
                                       protocol::InfoReply{.id = id_, .size = {80, 24}})}};
  });
  auto conn = connect_session(id_, daemon_hello());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(write_frame(*conn, protocol::encode_empty_frame(FrameType::kInfo)));

  auto a = read_frame(*conn);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(protocol::parse_output(a->payload)->bytes, "one");
  auto b = read_frame(*conn);
  ASSERT_TRUE(b) << b.error().text;
  ASSERT_EQ(b->type, FrameType::kOutput);
  EXPECT_EQ(b->payload.size(), protocol::kMaxFramePayload);
  EXPECT_EQ(protocol::parse_output(b->payload)->bytes, big);
  auto c = read_frame(*conn);
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_EQ(c->type, FrameType::kInfoReply);
  EXPECT_EQ(json::decode<protocol::InfoReply>(c->payload)->id, id_);
  close_connection(*conn);
}

TEST_F(HostClientTest, ReadFrameRefusesBadLengthsAndNoticesTheEnd) {
  struct Case {
    std::string after_welcome;
    IoError::Kind kind;
    const char* text;
  } cases[] = {
      {std::string(4, '\0'), IoError::Kind::kInvalidData, "bad_frame"},
      {std::string("\x00\x10\x00\x01", 4), IoError::Kind::kInvalidData,
       "too_large (1048577 bytes)"},
      {std::string("\x00\x00\x01\x00\x83partial", 12), IoError::Kind::kUnexpectedEof,
       "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakeHost host(socket_, id_);
    host.on(FrameType::kHello, [&](const HostFrame&) {
      return FakeHost::Reply{
          {protocol::encode_record_frame(FrameType::kWelcome, host.welcome()) + c.after_welcome},
          true};
    });
    auto conn = connect_and_hello(socket_, daemon_hello());
    ASSERT_TRUE(conn) << conn.error().describe();
    auto r = read_frame(*conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
}

}  // namespace
}  // namespace quarlo
