// Real session hosts for tests of the daemon's own wiring in this process:
// a temporary HOME whose agents.json defines the test's agents (small
// shell scripts), the daemon's shared state with its session services
// wired as the daemon wires them, and the admin route to start sessions.
//
//   class MyTest : public test::SessionHosts {
//     MyTest() : SessionHosts({{"fake", "echo ready\nread line\n"}}) {}
//   };
//   start("s1", "fake");                 // POST /admin/sessions
//   auto hub = view("s1");               // an output hub, as a viewer opens one
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/server.h"
#include "live/hub.h"
#include "server/app_state.h"
#include "support/fake_time.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo::test {

struct FakeAgent {
  std::string id;
  std::string script;  // run with sh
};

class SessionHosts : public ::testing::Test {
 protected:
  // With `fake_clock` the state's clocks are `time_`, which only the test moves.
  explicit SessionHosts(const std::vector<FakeAgent>& agents, bool fake_clock = false);
  // Ends every session, then waits for the pumps of the hubs opened here:
  // they still ask the host after the end.
  ~SessionHosts() override;

  static constexpr const char* kAdminToken = "admin-token-session-hosts-00001";

  // Starts a session through the admin route; a test failure when refused.
  void start(const std::string& id, const std::string& agent);
  // Opens the session's output hub as the session socket does.
  HubPtr view(const std::string& id);
  // A hub opened elsewhere whose pump the end must wait for.
  void track(const HubPtr& hub);

  FakeTime time_;
  TempHome home_;
  SettingsEnv settings_;
  TempDir dir_;
  ScopedEnv bin_{"QUARLO_SESSION_HOST_BIN", quarlo_bin()};
  ScopedEnv log_;
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;

 private:
  std::vector<pid_t> attach_clients_;
};

}  // namespace quarlo::test
