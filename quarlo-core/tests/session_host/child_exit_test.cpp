// How a session host records its child's end in the host log: the signal
// names, the fields of each kind of end, and real hosts whose children exit,
// crash or are killed on request.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include "session_host/host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;

TEST(ChildExit, SignalNamesFromTheirDescriptions) {
  const std::vector<std::pair<int, std::string_view>> by_signal = {
      {SIGHUP, "hup"},   {SIGKILL, "kill"}, {SIGTERM, "term"}, {SIGINT, "int"},
      {SIGABRT, "abrt"}, {SIGSEGV, "segv"}, {SIGBUS, "bus"},   {SIGQUIT, "quit"},
      {SIGPIPE, "pipe"}, {SIGILL, "ill"},   {SIGFPE, "fpe"},   {SIGUSR1, "other"},
      {SIGALRM, "other"}};
  for (const auto& [sig, name] : by_signal) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(session_host::signal_name(::sigdescr_np(sig)), name);
  }
  // Case does not matter; the first matching row wins.
  EXPECT_EQ(session_host::signal_name("HANGUP"), "hup");
  EXPECT_EQ(session_host::signal_name("killed after a hangup"), "hup");
  EXPECT_EQ(session_host::signal_name(""), "other");
}

TEST(ChildExit, LogFieldsForEachKindOfEnd) {
  struct Case {
    std::optional<int> status;
    bool requested;
    std::string line;
  };
  const std::vector<Case> cases = {
      {W_EXITCODE(7, 0), false, "child_exit key=0123456789ab code=7 requested=0"},
      {W_EXITCODE(0, 0), true, "child_exit key=0123456789ab code=0 requested=1"},
      {W_EXITCODE(0, SIGTERM), true, "child_exit key=0123456789ab signal=term requested=1"},
      {W_EXITCODE(0, SIGSEGV), false,
       "child_exit key=0123456789ab signal=segv requested=0 abnormal=1"},
      {std::nullopt, true, "child_exit key=0123456789ab result=unknown"},
  };
  for (const auto& c : cases) {
    auto text = format_host_event(0, "child_exit", "0123456789ab",
                                  session_host::child_exit_fields(c.status, c.requested));
    EXPECT_EQ(text.substr(text.find(' ') + 1), c.line);
  }
}

std::string session_key(const std::string& id) {
  auto path = host_socket_path_for(id);
  return path.substr(path.rfind('/') + 1, 12);
}

// The child_exit line of a host's log, without its time.
std::string child_exit_line(const std::string& log) {
  std::string text = file_text(log);
  auto at = text.find(" child_exit ");
  if (at == std::string::npos) return "(none) " + text;
  auto end = text.find('\n', at);
  return text.substr(at + 1, end - at - 1);
}

TEST(ChildExit, RealHostsLogHowTheirChildEnded) {
  TempHome home;
  struct Case {
    std::string id;
    std::string command;
    bool kill;
    std::string fields;
    std::string exit_frame;
  };
  const std::vector<Case> cases = {
      {"e1", "printf 'ready\\n'; sleep 0.3; exit 7", false, "code=7 requested=0",
       R"({"code":7,"signal":null})"},
      {"e2", "ulimit -c 0; printf 'ready\\n'; sleep 0.3; kill -SEGV $$", false,
       "signal=segv requested=0 abnormal=1", R"({"code":1,"signal":null})"},
      // The hang-up of a kill request is turned into SIGTERM by the program.
      {"e3", "trap 'kill -TERM $$' HUP; printf 'ready\\n'; sleep 600; sleep 600", true,
       "signal=term requested=1", R"({"code":1,"signal":null})"},
      {"e4", "printf 'ready\\n'; exec sleep 600", true, "signal=hup requested=1",
       R"({"code":1,"signal":null})"},
  };
  // All at once: each host outlives its child by two seconds.
  std::vector<std::unique_ptr<RunningHost>> hosts;
  std::vector<HostTestClient> clients;
  for (const auto& c : cases) {
    hosts.push_back(std::make_unique<RunningHost>(HostOptions{
        .id = c.id,
        .command = c.command,
        .env = {{"QUARLO_SESSION_HOST_LOG", home.path() + "/" + c.id + ".log"}}}));
    clients.push_back(HostTestClient::connect(hosts.back()->socket_path()));
    clients.back().hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].kill) continue;
    ASSERT_TRUE(wait_screen_contains(hosts[i]->socket_path(), "ready"));
    clients[i].send(FrameType::kKill, R"({"graceMs":10000})");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(clients[i].expect(FrameType::kExit, std::chrono::seconds(10)).payload, c.exit_frame);
    EXPECT_EQ(hosts[i]->wait_exit(), 0);
    EXPECT_EQ(child_exit_line(home.path() + "/" + c.id + ".log"),
              "child_exit key=" + session_key(c.id) + " " + c.fields);
  }
}

}  // namespace
}  // namespace quarlo::test
