#include "support/session_hosts.h"

#include <signal.h>

#include <cerrno>

#include "live/hub.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/session_services.h"
#include "session_backend/size_pins.h"

namespace quarlo::test {

SessionHosts::SessionHosts(const std::vector<FakeAgent>& agents, bool fake_clock)
    : log_("QUARLO_SESSION_HOST_LOG", dir_.file("host.log")) {
  json::Json list = json::Json::array();
  for (const auto& a : agents) {
    const std::string script = dir_.file(a.id + ".sh");
    put_file(script, a.script);
    list.push_back({{"id", a.id}, {"label", a.id}, {"command", "sh " + script}});
  }
  put_file(home_.data_dir() + "/agents.json", list.dump());
  AppStateOptions options;
  if (fake_clock) options.clocks = time_.clocks();
  state_ = std::make_shared<AppState>(kAdminToken, DeviceTable{}, std::move(options));
  wire_session_services(*state_);
  router_ = std::make_unique<Router>(build_router(state_));
}

SessionHosts::~SessionHosts() {
  for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
  // The output threads record the ends in this HOME: they finish first.
  EXPECT_TRUE(wait_for_hub_pumps(std::chrono::seconds(30)));
  for (pid_t attach : attach_clients_)
    EXPECT_TRUE(wait_until([attach] { return ::kill(attach, 0) != 0 && errno == ESRCH; }));
}

void SessionHosts::start(const std::string& id, const std::string& agent) {
  Request req;
  req.method = "POST";
  req.target = "/admin/sessions";
  req.peer = PeerAddress::v4({127, 0, 0, 1});
  req.headers.add("authorization", std::string("Bearer ") + kAdminToken);
  req.headers.add("content-type", "application/json");
  req.body = json::Json{{"id", id}, {"cwd", home_.path()}, {"agent", agent}}.dump();
  auto r = router_->handle(req);
  ASSERT_EQ(r.status, 201u) << r.body;
}

HubPtr SessionHosts::view(const std::string& id) {
  auto hub = state_->live_sessions->open_session_hub(id, std::nullopt);
  EXPECT_TRUE(hub) << (hub ? "" : hub.error().text());
  if (!hub) return nullptr;
  track(*hub);
  return *hub;
}

void SessionHosts::track(const HubPtr& hub) {
  std::lock_guard lock(hub->pty->mu);
  attach_clients_.push_back(hub->pty->child);
}

}  // namespace quarlo::test
