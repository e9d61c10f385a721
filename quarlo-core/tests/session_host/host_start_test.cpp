// Start-up of a real `quarlo session-host`: its command line, the one-host
// lock, the socket path cases, the session's environment and the end of the
// host when its child ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/files.h"
#include "session_host/host.h"
#include "support/host_harness.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;
using protocol::Size;

struct ArgCase {
  std::vector<std::string> args;  // after "session-host"
  int code;
  std::string line;
};

TEST(SessionHostArgs, RefusedCommandLinesGiveTheirTextAndCode) {
  TempHome home;
  const std::string id65(65, 'a');
  const std::vector<ArgCase> cases = {
      {{}, 2, "session-host: missing id"},
      {{"s1"}, 2, "session-host: missing --cwd"},
      {{"s1", "--command", "true"}, 2, "session-host: missing --cwd"},
      {{"s1", "--cwd", "/tmp"}, 2, "session-host: missing --command"},
      {{"s1", "--cwd"}, 2, "session-host: option without a value"},
      {{"s1", "--cwd", "/tmp", "--cwd", "/tmp"}, 2, "session-host: option given twice"},
      {{"s1", "--Cwd", "/tmp"}, 2, "session-host: unknown argument"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--deny", "0"}, 2,
       "session-host: --deny takes 1"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--deny", "true"}, 2,
       "session-host: --deny takes 1"},
      {{id65, "--cwd", "/tmp", "--command", "true"}, 2, "session-host: invalid session id"},
      {{"a.b", "--cwd", "/tmp", "--command", "true"}, 2, "session-host: invalid session id"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--agent", ""}, 2,
       "session-host: invalid agent"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--agent", "cl aude"}, 2,
       "session-host: invalid agent"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--devices", "{}"}, 2,
       "session-host: invalid --devices"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--devices", "[\"a\","}, 2,
       "session-host: invalid --devices"},
      {{"s1", "--cwd", "/tmp", "--command", "true", "--devices", "[\"a.b\"]"}, 2,
       "session-host: invalid --devices"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"session-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_quarlo(argv);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.code) << shown;
    EXPECT_EQ(r.err, c.line + "\n") << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // No home folder: nowhere to put the socket.
  auto r = run_quarlo({"session-host", "s1", "--cwd", "/tmp", "--command", "true"},
                      {{"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "session-host: no HOME\n");
}

TEST(SessionHostArgs, SizesFallBackTogether) {
  struct SizeCase {
    std::vector<std::string> opts;
    Size size;
  };
  const std::vector<SizeCase> cases = {
      {{}, {80, 24}},
      {{"--cols", "5000", "--rows", "40"}, {80, 24}},
      {{"--cols", "120", "--rows", "x"}, {120, 24}},
      {{"--cols", "+100", "--rows", "30"}, {100, 30}},
      {{"--cols", "1", "--rows", "30"}, {80, 24}},
      {{"--cols", "1000", "--rows", "2"}, {1000, 2}},
      {{"--cols", "70000", "--rows", "30"}, {80, 30}},
      {{"--cols", "-5", "--rows", "30"}, {80, 30}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"s1", "--cwd", "/", "--command", "true"};
    words.insert(words.end(), c.opts.begin(), c.opts.end());
    auto a = session_host::parse_host_args(words);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a->size, c.size) << (c.opts.empty() ? "" : c.opts[1] + " " + c.opts[3]);
  }
  // Values are verbatim, even when they look like options.
  auto a = session_host::parse_host_args({"s1", "--cwd", "--command", "--command", "--cwd"});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->cwd, "--command");
  EXPECT_EQ(a->command, "--cwd");
  // A device list keeps its ids; an empty list is a list.
  auto d = session_host::parse_host_args(
      {"s1", "--cwd", "/", "--command", "true", "--devices", "[]", "--deny", "1"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->devices, json::Json::array());
  EXPECT_TRUE(d->deny);
}

TEST(SessionHostStart, WelcomeAndSnapshotShowTheSession) {
  TempHome home;
  RunningHost host({.id = "s1",
                    .command = "printf 'ready\\n'; exec sleep 600",
                    .extra = {"--agent", "shell", "--devices", "[\"d1\"]", "--cols", "+100",
                              "--rows", "30"}});
  // Each connection's snapshot shows the screen as it is then; the program
  // prints soon after it starts.
  std::string screen;
  ASSERT_TRUE(wait_until([&] {
    auto c = HostTestClient::connect(host.socket_path());
    c.hello(make_hello(ClientRole::kWatcher, ClientKind::kNative, std::nullopt, true));
    screen = snapshot_screen_text(c.expect(FrameType::kSnapshot));
    return screen.rfind("ready\n", 0) == 0;
  })) << screen;

  auto c = HostTestClient::connect(host.socket_path());
  auto w = c.hello(make_hello(ClientRole::kInteractive, ClientKind::kDaemon));
  EXPECT_EQ(w.id, "s1");
  EXPECT_EQ(w.proto, protocol::kProtoVersion);
  EXPECT_EQ(w.size, (Size{100, 30}));
  EXPECT_EQ(w.size_mode, "auto");
  EXPECT_EQ(static_cast<pid_t>(w.child_pid), host.child_pid());
  EXPECT_FALSE(w.host_version.empty());
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(w.created_at, now);
  EXPECT_GE(w.created_at + 60, now);
  EXPECT_EQ(w.meta.at("root"), host.cwd());
  EXPECT_EQ(w.meta.at("agent"), "shell");
  EXPECT_EQ(w.meta.at("devices"), json::Json::array({"d1"}));
  EXPECT_EQ(w.meta.at("createdAt"), w.created_at);
  EXPECT_EQ(w.meta.at("hostPid"), host.pid());
  EXPECT_EQ(w.meta.count("devicesDeny"), 0u);
  EXPECT_EQ(w.meta.count("exited"), 0u);
  // No snapshot asked, none sent.
  for (const auto& f : c.round_trip()) EXPECT_NE(f.type, FrameType::kSnapshot);
}

// A host is started for every session and stays for its whole life; the
// libraries only the daemon needs (TLS, signatures, outgoing HTTPS) must not
// be mapped in it, even after it has served a client's output and input.
TEST(SessionHostStart, MapsNoLibraryOnlyTheDaemonUses) {
  TempHome home;
  RunningHost host({.id = "s1", .command = "exec cat"});
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, std::nullopt, true));
  c.send(FrameType::kInput, "echo-me\r");
  ASSERT_TRUE(wait_screen_contains(host.socket_path(), "echo-me\necho-me"));
  std::ifstream maps("/proc/" + std::to_string(host.pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  ASSERT_NE(text.str().find("libc.so"), std::string::npos) << "no maps read";
  for (const char* library : {"libssl.so", "libcrypto.so", "libcurl"})
    EXPECT_EQ(text.str().find(library), std::string::npos) << library << " is mapped:\n" << text.str();
}

TEST(SessionHostStart, OneHostPerSession) {
  TempHome home;
  RunningHost first({.id = "s1"});
  auto second = run_quarlo({"session-host", "s1", "--cwd", "/", "--command", "true"});
  EXPECT_EQ(second.status, 3);
  EXPECT_EQ(second.err, "session-host: another host owns this session\n");
  // Still served by the first.
  auto c = HostTestClient::connect(first.socket_path());
  EXPECT_EQ(c.hello(make_hello()).id, "s1");

  // With the lock file deleted by hand the lock is free, but a live host
  // answers on the path: code 4, no output.
  ASSERT_EQ(::unlink(first.lock_path().c_str()), 0);
  auto third = run_quarlo({"session-host", "s1", "--cwd", "/", "--command", "true"});
  EXPECT_EQ(third.status, 4);
  EXPECT_EQ(third.err, "");
}

TEST(SessionHostStart, SocketPathCases) {
  TempHome home;
  const std::string path = host_socket_path_for("s1");

  // Something that is not a socket is never replaced.
  put_file(path, "mine");
  auto r = run_quarlo({"session-host", "s1", "--cwd", "/", "--command", "true"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "session-host: refusing to replace a non-socket\n");
  EXPECT_EQ(file_text(path), "mine");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A socket nobody listens on is left by a host that died: replaced.
  {
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  // A second name keeps the old inode alive, so a replacement shows.
  const std::string keep = home.path() + "/old.sock";
  ASSERT_EQ(::link(path.c_str(), keep.c_str()), 0);

  // Whatever the caller's file-creation mask, the socket is ours alone.
  mode_t old = ::umask(0);
  RunningHost host({.id = "s1"});
  ::umask(old);
  auto c = HostTestClient::connect(host.socket_path());
  EXPECT_EQ(c.hello(make_hello()).id, "s1");
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(file_mode(host.lock_path()), 0600u);
}

std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::istringstream in(file_text(path));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

// The locale a session asks for, judged independently of the host's code.
std::string expected_locale() {
  auto r = run_process({"/bin/sh", "-c", "locale -a"});
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l))
    if (l == "en_US.utf8" || l == "en_US.UTF-8") return "en_US.UTF-8";
  return "C.UTF-8";
}

TEST(SessionHostStart, SessionEnvironment) {
  TempHome home;
  const std::string env_file = home.path() + "/env.txt";
  const std::string warn_file = home.path() + "/warn.txt";
  RunningHost host(
      {.id = "env-1",
       .command = "locale >/dev/null 2>warn.txt; env > env.tmp && mv env.tmp env.txt; "
                  "exec sleep 600",
       .env = {{"TMUX", "/tmp/tmux-0/default,1,0"},
               {"TMUX_PANE", "%1"},
               {"QUARLO_NATIVE_SESSION", "outer"},
               {"TERM", "dumb"},
               {"LANG", std::nullopt},
               {"LC_ALL", std::nullopt},
               {"TERMINFO_DIRS", "/x"},
               {"QUARLO_TEST_MARK", "kept"}}});
  ASSERT_TRUE(wait_until([&] { return ::access(env_file.c_str(), F_OK) == 0; }));
  auto vars = read_env_file(env_file);
  EXPECT_EQ(vars["QUARLO_NATIVE_SESSION"], "env-1");
  EXPECT_EQ(vars["TERM"], "xterm-256color");
  EXPECT_EQ(vars["COLORTERM"], "truecolor");
  EXPECT_EQ(vars.count("TMUX"), 0u);
  EXPECT_EQ(vars.count("TMUX_PANE"), 0u);
  EXPECT_EQ(vars["LANG"], expected_locale());
  EXPECT_EQ(vars["LC_ALL"], expected_locale());
  EXPECT_EQ(vars["TERMINFO_DIRS"], "/x:/usr/share/terminfo");
  EXPECT_EQ(vars["QUARLO_TEST_MARK"], "kept");
  EXPECT_EQ(vars["PWD"], home.path());
  // No shell in the session complains about its locale.
  EXPECT_EQ(file_text(warn_file), "");
}

TEST(SessionHostStart, PresentLocaleIsKept) {
  TempHome home;
  const std::string env_file = home.path() + "/env.txt";
  RunningHost host({.id = "env-2",
                    .command = "env > env.tmp && mv env.tmp env.txt; exec sleep 600",
                    .env = {{"LANG", ""}, {"LC_ALL", "C"}}});
  ASSERT_TRUE(wait_until([&] { return ::access(env_file.c_str(), F_OK) == 0; }));
  auto vars = read_env_file(env_file);
  ASSERT_EQ(vars.count("LANG"), 1u);
  EXPECT_EQ(vars["LANG"], "");
  EXPECT_EQ(vars["LC_ALL"], "C");
}

TEST(SessionHostStart, ChildExitEndsTheHost) {
  TempHome home;
  RunningHost host({.id = "s1",
                    .command = "while [ ! -e go ]; do sleep 0.02; done; exit 7"});
  auto a = HostTestClient::connect(host.socket_path());
  a.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone));
  auto b = HostTestClient::connect(host.socket_path());
  b.hello(make_hello(ClientRole::kWatcher, ClientKind::kDaemon, std::nullopt, true));
  // Connected before the end, greeted after it.
  auto late = HostTestClient::connect(host.socket_path());

  put_file(host.cwd() + "/go", "");
  for (auto* c : {&a, &b}) {
    auto f = c->expect(FrameType::kExit);
    EXPECT_EQ(f.payload, R"({"code":7,"signal":null})");
  }
  EXPECT_TRUE(wait_until([&] { return ::access(host.socket_path().c_str(), F_OK) != 0; }));
  EXPECT_TRUE(wait_until([&] { return ::access(host.lock_path().c_str(), F_OK) != 0; }));

  auto w = late.hello(make_hello(ClientRole::kInteractive, ClientKind::kPhone, std::nullopt,
                                 true));
  ASSERT_EQ(w.meta.count("exited"), 1u);
  EXPECT_EQ(w.meta.at("exited"), json::Json::parse(R"({"code":7,"signal":null})"));
  late.expect(FrameType::kSnapshot);
  EXPECT_EQ(late.expect(FrameType::kExit).payload, R"({"code":7,"signal":null})");

  EXPECT_EQ(host.wait_exit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(a.wait_closed());
}

TEST(SessionHostStart, ChildKilledBySignalReportsCodeOne) {
  TempHome home;
  RunningHost host({.id = "s1", .command = "exec sleep 600"});
  auto c = HostTestClient::connect(host.socket_path());
  c.hello(make_hello());
  ASSERT_GT(host.child_pid(), 0);
  ::kill(host.child_pid(), SIGTERM);
  EXPECT_EQ(c.expect(FrameType::kExit).payload, R"({"code":1,"signal":null})");
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace quarlo::test
