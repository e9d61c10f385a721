// The daemon inside the desktop, started from a plain thread as the shell
// starts it, on a free port with a temporary HOME: the port rule, the lines
// of daemon.log, deferring to a daemon already there, a failed bind, the
// environment it prepares, a refused shipped program, the administrator
// policy, the stop and the restart, and a server that lost its listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/device_store.h"
#include "foundation/policy.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/lines.h"
#include "platform/boot_time.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "quarlo-desktop/src/lib/runtime.h"
#include "session_backend/native.h"
#include "session_backend/saved_sessions.h"
#include "session_host/engine_error.h"
#include "session_host/spawn_env.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/policy_signer.h"
#include "support/test_support.h"
#include "support/ws_watch.h"
#include "bundled_env.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;
using json::Json;
using Kind = DaemonStartOutcome::Kind;

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// What the failure messages show: the threads by name, the descriptors by
// what they lead to.
std::string listing(const char* folder) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::error_code ec;
    const std::string name = e.path().filename();
    std::string what;
    if (std::string_view(folder) == "/proc/self/task") {
      what = test::file_text(e.path().string() + "/comm");
    } else {
      what = std::filesystem::read_symlink(e.path(), ec).string();
    }
    out += name + "=" + what + " ";
  }
  return out;
}

// A TCP socket of this test bound to `address`:`port`, listening or not.
// With `reuse` it binds beside connections still closing, and beside
// another socket with the option that does not listen.
UniqueFd bound_socket(const char* address, std::uint16_t port, bool listening, bool reuse = true) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const int one = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  if (listening && ::listen(fd.get(), 8) != 0) return UniqueFd();
  return fd;
}

// The listening socket of this process on the port, found among its
// descriptors.
int listener_fd_on(std::uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

class BundledServerTest : public testing::Test {
 protected:
  BundledServerTest() {
    // The runtime's threads exist before any count is taken.
    (void)desktop_runtime();
    context_.home = home_.path();
    context_.data_dir = home_.data_dir();
    context_.log_dir = home_.path() + "/logs";
    context_.shipped_program = QUARLO_SHIPPED_TOOL;
  }
  ~BundledServerTest() override {
    for (const auto& id : sessions_) {
      test::HttpCall call;
      call.method = "DELETE";
      call.target = "/admin/sessions/" + id;
      call.headers = admin();
      try {
        (void)test::http_call(port_, call);
      } catch (const std::exception&) {
      }
    }
    (void)stop_bundled_server();
    EXPECT_TRUE(wait_for_stopped_server(30s));
  }

  DaemonStartOutcome start() { return start_bundled(context_); }
  std::string daemon_log() const { return test::file_text(*context_.log_dir + "/daemon.log"); }
  std::vector<std::string> log_lines() const { return collect_lines(daemon_log()); }
  std::vector<std::pair<std::string, std::string>> admin() const {
    return {{"Authorization", "Bearer " + test::admin_token_in(home_.path())},
            {"Content-Type", "application/json"}};
  }
  test::HttpReply start_session(const std::string& id) {
    sessions_.push_back(id);
    return test::start_shell_session(port_, home_.path(), id);
  }
  bool lists_session(const std::string& id) {
    auto r = test::http_get(port_, "/admin/sessions", admin());
    return r.status == 200 && r.body.find("\"" + id + "\"") != std::string::npos;
  }
  bool port_free() const { return static_cast<bool>(bound_socket("0.0.0.0", port_, false)); }

  test::TempHome home_;
  std::uint16_t port_ = test::free_loopback_port();
  // Nothing of these tests listens beyond this computer but the failed bind.
  test::BundledStartEnv env_{port_};
  DesktopContext context_;
  std::vector<std::string> sessions_;
};

TEST(BundledPort, OnlyAWholeDecimalPortWithOnePlusCounts) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {"+38787", 38787}, {"38787 ", 38787}, {"-1", 38787}, {"65536", 38787}, {"", 38787},
      {"0x10", 38787},   {"++1", 38787},    {std::nullopt, 38787},            {"0", 0},
      {"12345", 12345},  {"+65535", 65535},
  };
  for (const auto& [text, port] : cases) {
    test::ScopedEnv env("PORT", text);
    EXPECT_EQ(bundled_port(), port) << text.value_or("(unset)");
  }
}

TEST(BundledUsageHold, TheReportIsHeldOnlyWhileTheNoticeIsPendingAndNobodyChose) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> desktop_json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"pending, unset", std::nullopt, std::nullopt, "0"},
      {"acknowledged", std::nullopt, R"({"usage_notice_ack": true})", std::nullopt},
      {"already set", "1", std::nullopt, "1"},
      {"set to nothing", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    DesktopContext context;
    context.data_dir = home.data_dir();
    if (c.desktop_json) test::put_file(home.data_dir() + "/desktop.json", *c.desktop_json);
    test::ScopedEnv env("QUARLO_USAGE_REPORT", c.variable);
    hold_usage_report_for_notice(context);
    EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), c.expected) << c.name;
  }
}

TEST_F(BundledServerTest, StartsServesStopsAndStartsAgain) {
  test::put_file(*context_.log_dir + "/bundled-server.log", "left by an old version\n");

  const DaemonStartOutcome outcome = start();
  ASSERT_EQ(outcome.kind, Kind::kStarted) << bundled_start_text(outcome) << daemon_log();
  EXPECT_EQ(bundled_start_text(outcome), "Started");
  EXPECT_TRUE(in_process_daemon_running());
  EXPECT_FALSE(shipped_tool_refused());
  EXPECT_FALSE(in_process_server_lost());
  EXPECT_EQ(bound_port(), port_);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"start_bundled: port " + std::to_string(port_),
                                                   "session host: bundled (hash pin)",
                                                   "bound; serving"}));
  EXPECT_FALSE(std::filesystem::exists(*context_.log_dir + "/bundled-server.log"));
  EXPECT_EQ(test::http_get(port_, "/health").status, 200);
  EXPECT_EQ(env_get("QUARLO_SESSION_HOST_BIN"), std::string(QUARLO_SHIPPED_TOOL));
  EXPECT_EQ(env_get("LANG"), session_locale());
  EXPECT_EQ(env_get("LC_ALL"), session_locale());

  // A real session host from the shipped program.
  auto created = start_session("kept");
  ASSERT_EQ(created.status / 100, 2) << created.body;
  EXPECT_TRUE(lists_session("kept"));

  // A second start while serving logs only its port line.
  const auto lines_before = log_lines();
  EXPECT_EQ(start().kind, Kind::kStarted);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), lines_before.size() + 1);
  EXPECT_EQ(lines.back(), "start_bundled: port " + std::to_string(port_));

  EXPECT_TRUE(stop_bundled_server());
  EXPECT_FALSE(in_process_daemon_running());
  EXPECT_FALSE(stop_bundled_server()) << "nothing serves any more";
  EXPECT_FALSE(in_process_server_lost()) << "a requested stop is not a loss";
  EXPECT_TRUE(test::wait_until([&] { return port_free(); }, 30s)) << "the port binds again";
  ASSERT_TRUE(wait_for_stopped_server(30s));

  // The session host ran on; the next daemon finds it.
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_TRUE(test::wait_until([&] { return lists_session("kept"); }, 30s));
}

// What one daemon makes is gone after its stop. The first start makes the
// process-wide pieces later daemons reuse (the run-folder watcher, the
// runtime's pool), so the count is taken after one round.
TEST_F(BundledServerTest, AStoppedDaemonLeavesNoThreadOrDescriptor) {
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  ASSERT_EQ(start_session("warm").status / 100, 2);
  ASSERT_TRUE(stop_bundled_server());
  ASSERT_TRUE(wait_for_stopped_server(30s));
  const std::size_t tasks_before = entries_in("/proc/self/task");
  const std::size_t fds_before = entries_in("/proc/self/fd");

  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_TRUE(test::wait_until([&] { return lists_session("warm"); }, 30s));
  EXPECT_GT(entries_in("/proc/self/task"), tasks_before);
  ASSERT_TRUE(stop_bundled_server());
  ASSERT_TRUE(wait_for_stopped_server(30s));
  // A helper thread of the first round may still end after the baseline: no
  // more threads than before is what a stop owes.
  EXPECT_TRUE(test::wait_until([&] { return entries_in("/proc/self/task") <= tasks_before; }, 30s))
      << entries_in("/proc/self/task") << " threads, " << tasks_before << " before: "
      << listing("/proc/self/task");
  EXPECT_EQ(entries_in("/proc/self/fd"), fds_before) << listing("/proc/self/fd");
  // The session host is not the daemon's: it stays.
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_TRUE(test::wait_until([&] { return lists_session("warm"); }, 30s));
}

// A phone's session socket gets the daemon's closing handshake on a stop
// (a close frame without a code, which the client reports as 1005), not a
// cut connection (1006).
TEST_F(BundledServerTest, AStopClosesSessionSocketsWithAClosingHandshake) {
  {
    DeviceTable devices;
    DeviceRecord phone = test::signing_device("phone-1", 7, "Phone");
    devices.devices[phone.id] = phone;
    ASSERT_TRUE(save_device_keys(devices));
  }
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  test::WsWatch ws(port_, "phone-1", 7, home_.path() + "/ws-phone-1");
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(stop_bundled_server());
  EXPECT_TRUE(ws.wait_for("closed 1005")) << testing::PrintToString(ws.lines());
  EXPECT_TRUE(wait_for_stopped_server(30s));
}

TEST_F(BundledServerTest, ADaemonAlreadyAnsweringWinsAndNothingIsStarted) {
  UniqueFd other = bound_socket("127.0.0.1", port_, true);
  ASSERT_TRUE(other);
  const DaemonStartOutcome outcome = start();
  EXPECT_EQ(outcome.kind, Kind::kDeferred);
  EXPECT_EQ(bundled_start_text(outcome), "Deferred");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "start_bundled: port " + std::to_string(port_),
                             "port " + std::to_string(port_) +
                                 " already answering — deferring to the daemon already there"}));
  EXPECT_FALSE(in_process_daemon_running());
  EXPECT_FALSE(shipped_tool_refused());
  EXPECT_FALSE(bound_port());
  EXPECT_EQ(env_get("QUARLO_RELAY_PLAINTEXT"), std::nullopt) << "the environment is left alone";
  EXPECT_EQ(listener_fd_on(port_), other.get()) << "only the other listener is there";
}

TEST_F(BundledServerTest, AFailedBindStartsNoServer) {
  test::ScopedEnv all_interfaces("QUARLO_BIND_HOST", std::nullopt);
  // Bound but not listening: the probe finds no daemon, the bind fails.
  UniqueFd taken = bound_socket("0.0.0.0", port_, false, false);
  ASSERT_TRUE(taken);
  const std::size_t tasks_before = entries_in("/proc/self/task");
  const DaemonStartOutcome outcome = start();
  EXPECT_EQ(outcome.kind, Kind::kFailed);
  EXPECT_EQ(bundled_start_text(outcome), "Failed");
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "FAILED to bind 0.0.0.0:" + std::to_string(port_) + ": Address already in use");
  EXPECT_FALSE(in_process_daemon_running());
  EXPECT_FALSE(bound_port());
  EXPECT_EQ(entries_in("/proc/self/task"), tasks_before) << "no server thread";
}

TEST_F(BundledServerTest, ConfigIsExportedButPlaintextRelayStaysRefusedAndTheReportHeld) {
  test::put_file(home_.data_dir() + "/config.json", R"({"audit":false,"relayPlaintext":"allow"})");
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "config.json applied: QUARLO_AUDIT, QUARLO_RELAY_PLAINTEXT");
  EXPECT_EQ(env_get("QUARLO_AUDIT"), "0");
  EXPECT_EQ(env_get("QUARLO_RELAY_PLAINTEXT"), "refuse");
  EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), "0") << "the notice is still pending";
}

TEST_F(BundledServerTest, ARefusedShippedProgramLeavesADaemonWithoutSessions) {
  test::TempDir resources;
  const std::string copy = resources.file("quarlo");
  auto shipped = read_file(QUARLO_SHIPPED_TOOL);
  ASSERT_TRUE(shipped && *shipped);
  std::string bytes = **shipped;
  bytes[bytes.size() / 2] ^= 0x01;
  test::put_file(copy, bytes, 0755);
  context_.shipped_program = copy;
  test::ScopedEnv earlier("QUARLO_SESSION_HOST_BIN", "/somewhere/quarlo");

  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_TRUE(shipped_tool_refused());
  EXPECT_EQ(env_get("QUARLO_SESSION_HOST_BIN"), std::nullopt);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << daemon_log();
  EXPECT_EQ(lines[1],
            "session host: REFUSED the bundled tool (bundled tool does not match this build's hash "
            "pin) — no session engine");
  auto created = start_session("never");
  EXPECT_NE(created.status / 100, 2);
  EXPECT_NE(created.body.find(kSessionEngineUnavailableText), std::string::npos) << created.body;
}

class BundledPolicyTest : public BundledServerTest {
 protected:
  std::string pending() const { return home_.data_dir() + "/policy-refusals.pending"; }
  test::PolicySigner signer_{7};
  std::string policy_ = home_.path() + "/admin-policy.json";
  test::ScopedEnv policy_path_{"QUARLO_TEST_POLICY_PATH", policy_};
  test::ScopedEnv policy_keys_{"QUARLO_TEST_POLICY_KEYS", signer_.key_pair_text("k1")};
};

TEST_F(BundledPolicyTest, AVerifiedPolicyIsAppliedAndLocked) {
  test::put_file(policy_, signer_.document("k1", Json{{"policy", {{"audit", false}, {"allowedRoots", {"/srv"}}}}}));
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_NE(daemon_log().find("\npolicy applied: QUARLO_AUDIT, QUARLO_ALLOWED_ROOTS\nbound; serving\n"),
            std::string::npos)
      << daemon_log();
  EXPECT_EQ(env_get("QUARLO_ALLOWED_ROOTS"), "/srv");
  test::HttpCall put;
  put.method = "PUT";
  put.target = "/admin/config";
  put.headers = admin();
  put.body = R"({"audit":true})";
  EXPECT_EQ(test::http_call(port_, put).status, 403);
  EXPECT_EQ(policy_refusal_reason(), std::nullopt);
}

TEST_F(BundledPolicyTest, AnEmptyVerifiedPolicyLocksNothing) {
  test::put_file(policy_, signer_.document("k1", Json{{"policy", Json::object()}}));
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_EQ(daemon_log().find("policy applied"), std::string::npos) << daemon_log();
  EXPECT_TRUE(locked_setting_keys().empty());
  EXPECT_EQ(policy_refusal_reason(), std::nullopt);
}

TEST_F(BundledPolicyTest, ARefusedPolicyStartsNothingAndIsReported) {
  const Json payload = {{"policy", {{"audit", false}}}};
  Json flipped = Json::parse(signer_.document("k1", payload));
  {
    std::string sig = flipped["signature"];
    sig[5] = sig[5] == 'A' ? 'B' : 'A';
    flipped["signature"] = sig;
  }
  struct Case {
    std::string document;
    std::string reason;
  };
  const Case cases[] = {
      {signer_.document("k1", Json{{"policy", {{"allowedRoots", Json::object()}}}}), "malformed"},
      {json::dump(flipped), "bad_signature"},
      {test::PolicySigner(8).document("k2", payload), "unknown_kid"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pending());
    std::filesystem::remove(*context_.log_dir + "/daemon.log");
    test::put_file(policy_, c.document);
    const DaemonStartOutcome outcome = start();
    EXPECT_EQ(outcome.kind, Kind::kPolicyRefused) << c.reason;
    EXPECT_EQ(bundled_start_text(outcome), "PolicyRefused(\"" + c.reason + "\")");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u) << daemon_log();
    EXPECT_TRUE(lines[1].starts_with("session host: ")) << lines[1];
    EXPECT_EQ(lines[2], "REFUSED to start: the signed settings were " + c.reason);
    EXPECT_EQ(policy_refusal_reason(), c.reason);
    EXPECT_FALSE(in_process_daemon_running());
    EXPECT_TRUE(port_free()) << "nothing was bound";
    // Not linked: the refusal is queued by a worker.
    ASSERT_TRUE(test::wait_until([&] {
      return std::filesystem::exists(pending()) && collect_lines(test::file_text(pending())).size() == 1;
    })) << c.reason;
    const Json record = Json::parse(collect_lines(test::file_text(pending()))[0]);
    EXPECT_EQ(record["reason"], c.reason);
  }
  // A start that gets past the policy forgets the reason.
  std::filesystem::remove(policy_);
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_EQ(policy_refusal_reason(), std::nullopt);
}

// The housekeeping runs before the state and again before serving; the
// saved sessions of a list older than the boot come back once.
TEST_F(BundledServerTest, SavedSessionsAreRestoredOnceAfterAReboot) {
  test::TempDir folder;
  std::vector<SessionEntry> saved;
  for (const char* id : {"saved-1", "saved-2"}) {
    SessionEntry e;
    e.id = id;
    e.name = id;
    e.agent = "shell";
    e.cwd = folder.path();
    e.roots = {folder.path()};
    e.created_at = "2025-01-01T00:00:00Z";
    saved.push_back(e);
    sessions_.push_back(id);
  }
  save_session_entries(sessions_json_path(), saved);
  const auto boot = boot_time_seconds();
  ASSERT_TRUE(boot);
  timespec times[2] = {{*boot - 10, 0}, {*boot - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, sessions_json_path().c_str(), times, 0), 0);

  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  // Answering means serving, which comes after the second housekeeping.
  ASSERT_TRUE(test::wait_until([&] { return test::http_get(port_, "/health").status == 200; }));
  const auto listed = list_native_sessions_or_empty();
  EXPECT_EQ(listed.size(), 2u);
}

TEST_F(BundledServerTest, StopThenStartFindsThePortFreeEveryTime) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(start().kind, Kind::kStarted) << "round " << i << "\n" << daemon_log();
    EXPECT_EQ(bound_port(), port_);
    ASSERT_TRUE(stop_bundled_server());
  }
}

TEST_F(BundledServerTest, OnlyAServerWhoseAcceptingFailedIsLost) {
  ASSERT_EQ(start().kind, Kind::kStarted) << daemon_log();
  EXPECT_FALSE(in_process_server_lost());
  const int listener = listener_fd_on(port_);
  ASSERT_GE(listener, 0);
  // The listener stops listening under the server: accepting fails for good.
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
  EXPECT_TRUE(test::wait_until([] { return in_process_server_lost(); }, 30s));
  EXPECT_TRUE(in_process_daemon_running()) << "the shell decides what to do";
  EXPECT_TRUE(stop_bundled_server());
  EXPECT_FALSE(in_process_server_lost());
  ASSERT_TRUE(wait_for_stopped_server(30s));
  EXPECT_EQ(start().kind, Kind::kStarted) << daemon_log();
}

}  // namespace
}  // namespace quarlo::desktop
