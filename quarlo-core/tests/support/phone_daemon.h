// A real `quarlo server` with paired phones written into its
// device-keys.json before it starts: admin requests with its token, phone
// requests signed with each phone's key over the target as sent, sessions
// started through the admin route and ended when the fixture goes, and the
// audit entries of its data folder read from this process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/device_store.h"
#include "foundation/audit.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo::test {

struct PairedPhone {
  std::string id;
  std::uint8_t seed = 0;
  std::function<void(DevicePermissions&)> adjust;  // nothing: the defaults
};

// Phones for the routes that read history: one that may, one that may not,
// and the same two limited to the session "s1".
extern const PairedPhone kHistoryReader;
extern const PairedPhone kNoHistory;
extern const PairedPhone kListedReader;
extern const PairedPhone kListedNoHistory;

class PhoneDaemon {
 public:
  explicit PhoneDaemon(std::vector<PairedPhone> phones);
  ~PhoneDaemon();  // ends the sessions, then stops the daemon
  PhoneDaemon(const PhoneDaemon&) = delete;
  PhoneDaemon& operator=(const PhoneDaemon&) = delete;

  void start(DaemonProcess::Options options = {});
  DaemonProcess& daemon() { return *daemon_; }
  const std::string& home() const { return home_.path(); }
  std::string data_file(const std::string& name) const { return home() + "/.quarlo/" + name; }

  HttpReply admin(const std::string& method, const std::string& target,
                  std::optional<std::string> body = std::nullopt);
  HttpReply phone(const PairedPhone& phone, const std::string& method, const std::string& target);
  // Starts a shell session in the home folder through POST /admin/sessions.
  HttpReply start_session(const std::string& id);
  // The command line of one scenario of the Python session socket client
  // (tests/e2e/ws_client.py) as `phone` on `session`, with `extra` after it.
  std::vector<std::string> ws_client(const std::string& scenario, const PairedPhone& phone,
                                     const std::string& session,
                                     std::vector<std::string> extra = {}) const;

  // Audit entries of the daemon's data folder (all of them, or one kind).
  std::vector<AuditEntry> audit_entries();
  std::vector<AuditEntry> audit_entries(AuditKind kind);

 private:
  void end_sessions();

  TempDir home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
};

}  // namespace quarlo::test
