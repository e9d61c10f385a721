#include "support/phone_daemon.h"

#include <gtest/gtest.h>

#include "lib/json_record.h"
#include "session_backend/launch.h"
#include "session_backend/native.h"
#include "session_backend/size_pins.h"
#include "support/audit_entries.h"
#include "support/device_key.h"

namespace quarlo::test {

const PairedPhone kHistoryReader{"reader", 31, {}};
const PairedPhone kNoHistory{"no-history", 32,
                             [](DevicePermissions& p) { p.canReadHistory = false; }};
const PairedPhone kListedReader{"listed", 33, [](DevicePermissions& p) {
                                  p.allowedSessions = std::vector<std::string>{"s1"};
                                }};
const PairedPhone kListedNoHistory{"listed-no-history", 34, [](DevicePermissions& p) {
                                     p.canReadHistory = false;
                                     p.allowedSessions = std::vector<std::string>{"s1"};
                                   }};

PhoneDaemon::PhoneDaemon(std::vector<PairedPhone> phones) {
  ScopedEnv env("HOME", home_.path());
  DeviceTable t;
  for (const auto& p : phones) {
    DeviceRecord r;
    r.id = p.id;
    r.createdAt = "2026-01-01T00:00:00Z";
    r.publicKey = DeviceKey(p.seed).public_text();
    if (p.adjust) p.adjust(r.permissions);
    t.devices[r.id] = r;
  }
  EXPECT_TRUE(save_device_keys(t));
}

PhoneDaemon::~PhoneDaemon() {
  end_sessions();
  daemon_.reset();
}

void PhoneDaemon::start(DaemonProcess::Options options) {
  daemon_ = std::make_unique<DaemonProcess>(home_.path(), std::move(options));
  token_ = daemon_->admin_token();
}

void PhoneDaemon::end_sessions() {
  // Session hosts outlive the daemon: none may outlive the test.
  ScopedEnv env("HOME", home_.path());
  for (const auto& s : list_native_sessions_or_empty()) (void)kill_session(size_pins(), s.id);
}

HttpReply PhoneDaemon::admin(const std::string& method, const std::string& target,
                             std::optional<std::string> body) {
  HttpCall c{.method = method, .target = target, .body = std::move(body)};
  c.headers = {{"Authorization", "Bearer " + token_}};
  if (c.body) c.headers.emplace_back("Content-Type", "application/json");
  return http_call(daemon_->port(), c);
}

HttpReply PhoneDaemon::phone(const PairedPhone& phone, const std::string& method,
                             const std::string& target) {
  HttpCall c{.method = method, .target = target};
  c.headers = DeviceKey(phone.seed).signed_headers(phone.id, method, target, now_ms_text(),
                                                   next_nonce());
  return http_call(daemon_->port(), c);
}

HttpReply PhoneDaemon::start_session(const std::string& id) {
  json::Json body = {{"id", id}, {"agent", "shell"}, {"roots", json::Json::array({home()})}};
  return admin("POST", "/admin/sessions", body.dump());
}

std::vector<std::string> PhoneDaemon::ws_client(const std::string& scenario,
                                                const PairedPhone& phone,
                                                const std::string& session,
                                                std::vector<std::string> extra) const {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   test::source_dir() + "/tests/e2e/ws_client.py",
                                   scenario,
                                   "--port",
                                   std::to_string(daemon_->port()),
                                   "--device",
                                   phone.id,
                                   "--seed",
                                   std::to_string(phone.seed),
                                   "--session",
                                   session};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<AuditEntry> PhoneDaemon::audit_entries() {
  ScopedEnv env("HOME", home_.path());
  return all_audit_entries();
}

std::vector<AuditEntry> PhoneDaemon::audit_entries(AuditKind kind) {
  ScopedEnv env("HOME", home_.path());
  return audit_entries_of(kind);
}

}  // namespace quarlo::test
