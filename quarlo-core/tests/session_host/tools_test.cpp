// The client-side session tools: the watch printer's lines, the info line,
// one request and its reply, and `quarlo session-host-watch` and
// `quarlo session-host-info` run against real hosts (and a stand-in host for
// a capture that fails).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/spawn.h"
#include "session_host/tools.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;

TEST(WatchLines, OutputBytesAreEscapedInOctal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x1b[1m\n", "%output %0 a\\033[1m\\012\n"},
      {"back\\slash", "%output %0 back\\134slash\n"},
      {std::string("nul\0del\x7f", 8), "%output %0 nul\\000del\\177\n"},
      {"tab\tcr\r", "%output %0 tab\\011cr\\015\n"},
      {"caf\xc3\xa9 \xff", "%output %0 caf\xc3\xa9 \xff\n"},
      {"", "%output %0 \n"},
  };
  for (const auto& [bytes, line] : cases) EXPECT_EQ(format_output_line(bytes), line);
}

TEST(WatchLines, RowMovesToTheFirstColumnBecomeLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[1;1H\x1b[2Kone\x1b[2;1H\x1b[2Ktwo", "\r\n\x1b[2Kone\r\n\x1b[2Ktwo"},
      {"\x1b[;1Hx", "\r\nx"},
      {"\x1b[24;1H", "\r\n"},
      // Not a move to the first column, or not finished: kept.
      {"\x1b[H\x1b[2J", "\x1b[H\x1b[2J"},
      {"\x1b[1H", "\x1b[1H"},
      {"\x1b[2;11H", "\x1b[2;11H"},
      {"\x1b[2;1f", "\x1b[2;1f"},
      {"\x1b]8;;\x1b\\", "\x1b]8;;\x1b\\"},
      {"end\x1b[3;1", "end\x1b[3;1"},
      {"end\x1b", "end\x1b"},
  };
  for (const auto& [repaint, text] : cases) EXPECT_EQ(repaint_text(repaint), text);
}

protocol::HostFrame snapshot_frame(std::string_view repaint) {
  protocol::SnapshotHeader h;
  h.cols = 10;
  h.rows = 2;
  h.modes = nlohmann::ordered_json::object();
  std::string bytes = protocol::encode_snapshot_frame(h, repaint);
  return *protocol::take_frame(bytes).value();
}

TEST(WatchLines, WhatEachFrameGives) {
  std::string last;
  auto out = protocol::encode_output_frame(5, "hi\n");
  EXPECT_EQ(watch_line_for(*protocol::take_frame(out).value(), last), "hi\n");
  EXPECT_EQ(watch_line_for({FrameType::kOutput, "1234567"}, last), std::nullopt);
  EXPECT_EQ(watch_line_for({FrameType::kOutput, std::string(8, '\0')}, last), "");
  auto snap = snapshot_frame("\x1b[1;1Hab\x1b[2;1Hcd");
  EXPECT_EQ(watch_line_for(snap, last), "\r\nab\r\ncd");
  // The same screen again says nothing; another one does.
  EXPECT_EQ(watch_line_for(snap, last), std::nullopt);
  EXPECT_EQ(watch_line_for(snapshot_frame("\x1b[1;1Hxy"), last), "\r\nxy");
  EXPECT_EQ(watch_line_for({FrameType::kSnapshot, "\x00\x00\x00\x09{\"cols\":1}"}, last),
            std::nullopt);
  EXPECT_EQ(watch_line_for({FrameType::kSizeChanged, "{}"}, last), std::nullopt);
}

TEST(InfoLine, SortedCompactJson) {
  protocol::InfoReply info;
  info.id = "s1";
  info.command = "vim \"a b\"";
  info.size = {120, 40};
  info.size_mode = "pinned";
  info.alive = false;
  info.root = "/ignored";
  EXPECT_EQ(format_info_line(info, protocol::CaptureReply{"line\n\x01"}),
            R"({"alive":false,"capture":"line\n\u0001","command":"vim \"a b\"","id":"s1",)"
            R"("size":"120x40","sizeMode":"pinned"})"
            "\n");
}

TEST(HostRequestReply, SkipsOtherFramesAndGivesNothingOnError) {
  TempHome home;
  FakeHost host(host_socket_path_for("q1"), "q1");
  host.on(FrameType::kInfo, [](const protocol::HostFrame&) {
    return FakeHost::Reply{{protocol::encode_frame(FrameType::kOutput, std::string(12, 'x')),
                            protocol::encode_frame(FrameType::kInfoReply, "{\"ok\":1}")}};
  });
  host.on(FrameType::kCapture, [](const protocol::HostFrame&) {
    return FakeHost::error_reply("rate_limited", "", false);
  });
  auto conn = connect_session("q1", daemon_hello());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(host_request_reply(*conn, FrameType::kInfo, FrameType::kInfoReply), "{\"ok\":1}");
  EXPECT_EQ(host_request_reply(*conn, FrameType::kCapture, FrameType::kCaptureReply), std::nullopt);
  // A host that never answers: the connection's limit ends the wait.
  host.go_silent();
  EXPECT_EQ(host_request_reply(*conn, FrameType::kInfo, FrameType::kInfoReply), std::nullopt);
}

// `quarlo session-host-watch` with its standard input held open until the
// test closes it, and its standard output in a file.
class WatchProcess {
 public:
  WatchProcess(const std::string& id, const std::string& out_path) : out_path_(out_path) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd stdin_read(p[0]);
    stdin_write_ = UniqueFd(p[1]);
    UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto pid = spawn_process({.argv = {quarlo_bin(), "session-host-watch", id},
                              .stdin_fd = stdin_read.get(),
                              .stdout_fd = out.get(),
                              .stderr_fd = out.get()});
    if (!pid) throw std::runtime_error(pid.error());
    pid_ = *pid;
  }
  ~WatchProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit_status(pid_);
    }
  }
  void close_stdin() { stdin_write_.reset(); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = test::kEventLimit) {
    wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        timeout);
    return status_;
  }
  std::string output() const { return file_text(out_path_); }

 private:
  std::string out_path_;
  UniqueFd stdin_write_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until the host lists a watcher among its clients.
bool watcher_connected(const std::string& socket) {
  auto c = HostTestClient::connect(socket);
  c.hello(make_hello(ClientRole::kInteractive, ClientKind::kDaemon));
  return wait_until([&] {
    c.send(FrameType::kClients);
    return c.expect(FrameType::kClientList).payload.find("\"watcher\"") != std::string::npos;
  });
}

// The output lines' escaped contents joined (the program's output may come
// in several pieces), and whether the last line is the exit line.
std::pair<std::string, bool> watch_content(const std::string& out) {
  std::string joined;
  bool exit_last = false;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    exit_last = line == "%exit";
    if (!exit_last) {
      EXPECT_EQ(line.rfind("%output %0 ", 0), 0u) << line;
      joined += line.substr(std::min(line.size(), kWatchOutputPrefix.size()));
    }
    at = end + 1;
  }
  return {joined, exit_last};
}

TEST(SessionHostWatch, PrintsOutputUntilTheSessionEnds) {
  TempHome home;
  RunningHost host({.id = "w1",
                    .command = "while [ ! -e go ]; do sleep 0.02; done; "
                               "printf 'a\\033[1mb\\\\c\\n'; sleep 0.2; exit 3"});
  WatchProcess watch("w1", home.path() + "/watch.out");
  ASSERT_TRUE(watcher_connected(host.socket_path()));
  put_file(home.path() + "/go", "");
  EXPECT_EQ(watch.wait_exit(), 0);
  const std::string out = watch.output();
  auto [content, exit_last] = watch_content(out);
  EXPECT_EQ(content, "a\\033[1mb\\134c\\015\\012") << out;
  EXPECT_TRUE(exit_last) << out;
}

TEST(SessionHostWatch, ClosingStandardInputEndsItQuietly) {
  TempHome home;
  RunningHost host({.id = "w2"});
  WatchProcess watch("w2", home.path() + "/watch.out");
  ASSERT_TRUE(watcher_connected(host.socket_path()));
  watch.close_stdin();
  EXPECT_EQ(watch.wait_exit(), 0);
  EXPECT_EQ(watch.output().find("%exit"), std::string::npos) << watch.output();
  // The host lives on.
  auto c = HostTestClient::connect(host.socket_path());
  EXPECT_EQ(c.hello(make_hello()).id, "w2");
}

TEST(SessionHostTools, StatusesWithoutAHost) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"session-host-watch", "nosuch"}, 1, "%exit\n"},
      {{"session-host-watch", "bad.id"}, 2, ""},
      {{"session-host-watch"}, 2, ""},
      {{"session-host-info", "nosuch"}, 1, ""},
      {{"session-host-info", "bad.id"}, 2, ""},
      {{"session-host-info"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_quarlo(c.args, {}, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(SessionHostInfo, PrintsTheSortedLine) {
  TempHome home;
  RunningHost host({.id = "i1", .extra = {"--cols", "60", "--rows", "4"}});
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "ready"));
  auto r = run_quarlo({"session-host-info", "i1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"alive":true,"capture":"ready\n\n\n\n","command":"printf 'ready\\n'; exec sleep 600",)"
            R"("id":"i1","size":"60x4","sizeMode":"auto"})"
            "\n");
}

TEST(SessionHostInfo, AFailedRequestPrintsNothing) {
  TempHome home;
  const std::string info_payload = json::encode(protocol::InfoReply{
      "f1", std::nullopt, "/", std::nullopt, {80, 24}, "auto", 5, true, "sh", {}, {}});
  struct Case {
    std::string name;
    bool info_fails;
  };
  for (const Case& c : {Case{"capture refused", false}, Case{"info refused", true}}) {
    SCOPED_TRACE(c.name);
    FakeHost host(host_socket_path_for("f1"), "f1");
    host.on(FrameType::kInfo, [&](const protocol::HostFrame&) {
      if (c.info_fails) return FakeHost::error_reply("internal", "", false);
      return FakeHost::Reply{{protocol::encode_frame(FrameType::kInfoReply, info_payload)}};
    });
    host.on(FrameType::kCapture, [](const protocol::HostFrame&) {
      return FakeHost::error_reply("rate_limited", "", false);
    });
    auto r = run_quarlo({"session-host-info", "f1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quarlo::test
