// The daemon's fixed order, run with stand-ins that record each step: the
// start-up, where each failure stops it, the listening line, and the
// shutdown after a stop signal.
#include "daemon/startup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "lib/version.h"
#include "session_host/engine_error.h"

namespace quarlo {
namespace {

using Calls = std::vector<std::string>;

struct Script {
  bool host_available = true;
  std::optional<std::string> policy_refusal;
  std::string host = "127.0.0.1";
  std::optional<std::string> bind_error;
  std::uint16_t bound_port = 45678;
  bool standalone = false;
  HttpServer::Ended ended{.signal = SIGTERM, .error = std::nullopt};
};

class RecordingSteps final : public DaemonSteps {
 public:
  explicit RecordingSteps(Script script) : script_(std::move(script)) {}
  Calls calls;
  // Whether remote access had been told to stop when serving began.
  std::optional<bool> remote_stopped_at_serve;

  void export_config_to_env() override { calls.push_back("export config"); }
  void make_size_pins() override { calls.push_back("size pins"); }
  bool session_host_available() override {
    calls.push_back("host check");
    return script_.host_available;
  }
  std::optional<std::string> apply_admin_policy() override {
    calls.push_back("policy");
    return script_.policy_refusal;
  }
  void resend_policy_refusals() override { calls.push_back("resend refusals"); }
  void show_usage_notice() override { calls.push_back("usage notice"); }
  void run_startup_housekeeping() override { calls.push_back("housekeeping"); }
  void load_admin_token() override { calls.push_back("token"); }
  void load_device_store() override { calls.push_back("device store"); }
  void build_state() override { calls.push_back("state"); }
  void spawn_session_watcher() override { calls.push_back("task session watcher"); }
  void spawn_usage_report() override { calls.push_back("task usage report"); }
  void spawn_uploads_sweep() override { calls.push_back("task uploads sweep"); }
  void spawn_audit_retention() override { calls.push_back("task audit retention"); }
  void spawn_attention_notifier() override { calls.push_back("task attention notifier"); }
  IpAddress listen_host() override {
    calls.push_back("listen host");
    return *IpAddress::parse(script_.host);
  }
  Result<std::uint16_t> bind_listener(const IpAddress& address, std::uint16_t port) override {
    calls.push_back("bind " + socket_address_text(address, port));
    if (script_.bind_error) return fail(*script_.bind_error);
    return port == 0 ? script_.bound_port : port;
  }
  bool standalone_install() override { return script_.standalone; }
  void spawn_update_check() override { calls.push_back("update check"); }
  void spawn_remote_access(ReachReceiver stop, std::chrono::milliseconds poll,
                           std::uint16_t port) override {
    calls.push_back("remote access every " + std::to_string(poll.count()) + " ms to port " +
                    std::to_string(port));
    remote_stop_.emplace(std::move(stop));
  }
  void build_router() override { calls.push_back("router"); }
  HttpServer::Ended serve() override {
    calls.push_back("serve");
    if (remote_stop_) remote_stopped_at_serve = remote_stop_->changed() || remote_stop_->read();
    return script_.ended;
  }
  void teardown() override { calls.push_back("teardown"); }
  void stop_all_session_watches() override { calls.push_back("watches stopped"); }
  void print(std::string_view line) override { calls.push_back("out: " + std::string(line)); }
  void exit_with_error(std::string_view message) override {
    calls.push_back("error: " + std::string(message));
  }
  void exit_process(int status) override { calls.push_back("exit " + std::to_string(status)); }

 private:
  Script script_;
  std::optional<ReachReceiver> remote_stop_;
};

Calls join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Calls kUpToHostCheck{"export config", "size pins", "host check"};
const Calls kPolicy{"policy"};
const Calls kPrepared{"resend refusals", "usage notice", "housekeeping",     "token",
                      "device store",    "state",        "task session watcher", "task usage report",
                      "task uploads sweep", "task audit retention", "task attention notifier",
                      "listen host"};
const std::string kListening = std::string("out: quarlo ") + kVersion + " listening on ";
const Calls kShutdown{"teardown", "watches stopped", "out: quarlo stopped", "exit 0"};

Calls served(std::string_view address, std::uint16_t remote_port) {
  return {"bind " + std::string(address), kListening + std::string(address),
          "remote access every 2000 ms to port " + std::to_string(remote_port), "router", "serve"};
}

TEST(DaemonStartup, RunsItsStepsInOrderAndStopsWhereOneFails) {
  const Calls full_start = join({kUpToHostCheck, kPolicy, kPrepared});
  struct Case {
    const char* name;
    Script script;
    std::uint16_t port;
    Calls expected;
    int status;
  };
  const Case cases[] = {
      {"a stop signal runs the whole shutdown",
       {},
       38787,
       join({full_start, served("127.0.0.1:38787", 38787), kShutdown}),
       0},
      {"serving that ends by itself returns without the shutdown",
       {.ended = {}},
       38787,
       join({full_start, served("127.0.0.1:38787", 38787), {"exit 0"}}),
       0},
      {"serving that fails stops with its error",
       {.ended = {.signal = std::nullopt, .error = "accept failed"}},
       38787,
       join({full_start, served("127.0.0.1:38787", 38787), {"error: server stopped: accept failed"}}),
       1},
      {"no session host program stops before the policy",
       {.host_available = false},
       38787,
       join({kUpToHostCheck, {std::string("error: ") + kSessionEngineUnavailableText}}),
       1},
      {"a refused policy stops before anything else",
       {.policy_refusal = "refused for a reason"},
       38787,
       join({kUpToHostCheck, kPolicy, {"error: refused for a reason"}}),
       1},
      {"a failed bind stops after the tasks and prints no listening line",
       {.bind_error = "Address already in use"},
       38787,
       join({full_start,
             {"bind 127.0.0.1:38787",
              "error: could not bind 127.0.0.1:38787: Address already in use (is another daemon "
              "running?)"}}),
       1},
      {"the standalone package checks for updates after the listening line",
       {.standalone = true},
       38787,
       join({full_start,
             {"bind 127.0.0.1:38787", kListening + "127.0.0.1:38787", "update check",
              "remote access every 2000 ms to port 38787", "router", "serve"},
             kShutdown}),
       0},
      {"port 0: the line shows 0, remote access gets the port the system chose",
       {.bound_port = 45678},
       0,
       join({full_start, served("127.0.0.1:0", 45678), kShutdown}),
       0},
      {"an IPv6 address is bracketed",
       {.host = "::1"},
       38787,
       join({full_start, served("[::1]:38787", 38787), kShutdown}),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSteps steps(c.script);
    EXPECT_EQ(run_server(steps, c.port), c.status);
    EXPECT_EQ(steps.calls, c.expected);
    if (steps.remote_stopped_at_serve) {
      EXPECT_FALSE(*steps.remote_stopped_at_serve) << "remote access was told to stop early";
    }
  }
}

}  // namespace
}  // namespace quarlo
