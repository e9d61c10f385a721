// The command line's client of the daemon's /admin routes: plain HTTP to
// 127.0.0.1 at the daemon port with "Authorization: Bearer <admin token>",
// 5 seconds for each whole exchange, JSON in and out; and the health probes.
//
// Every failure is one of five kinds, each with one fixed user text; callers
// test the kind, never the HTTP status. Calls are synchronous: commands make
// them one after another, and the full-screen view from its own loop.
//
// Before its first request a client makes sure the listener on the port
// belongs to this user: the token is never sent to another account's
// program that took the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/loopback_http.h"  // is_valid_day, which the audit commands check days with
#include "lib/result.h"

namespace quarlo::cli {

enum class AdminError { kNotRunning, kRefused, kNotFound, kRejected, kFailed };

template <class T>
using AdminResult = Result<T, AdminError>;
using AdminStatus = Result<void, AdminError>;

// The kind's user text; `hint` ends the not-running one.
std::string admin_error_text(AdminError error, std::string_view hint);
// admin_error_text with start_hint.
std::string admin_failure_text(AdminError error);
// A failed session start: Rejected points at the agent and the folder.
std::string session_start_error_text(AdminError error);

inline constexpr std::chrono::seconds kAdminExchangeLimit{5};
inline constexpr std::chrono::seconds kHealthLimit{2};

// The readings of the admin replies the commands use.
struct Lockout {
  std::uint64_t failures = 0;
  std::uint64_t expiresInSecs = 0;
};

struct AgentStatus {
  std::string id;
  std::string label;
  bool installed = false;
};

struct DeviceView {
  std::string id;
  std::string label;
  std::string role = "view";
  bool revoked = false;
  std::string createdAt;
  // The eight catalogue flags in catalogue order, each true only when the
  // member is JSON true.
  std::vector<std::pair<std::string, bool>> permissions;
  // Absent: no limit of the device's own.
  std::optional<std::vector<std::string>> allowedRoots;
  std::optional<std::vector<std::string>> allowedSessions;
  std::optional<std::vector<std::string>> allowedAgents;
};

struct PairingCode {
  std::string code;
  std::string url;
};

class CliAdminClient {
 public:
  CliAdminClient(std::uint16_t port, std::string token);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  const std::string& base() const { return base_; }

  // `path` begins with "/admin"; the body is sent as JSON when given. The
  // parsed JSON of a 2xx answer, or the kind of failure.
  AdminResult<nlohmann::json> admin_request(std::string_view method, std::string_view path,
                                            const nlohmann::json* body = nullptr);
  AdminResult<nlohmann::json> admin_get(std::string_view path);

  AdminResult<std::vector<Lockout>> get_lockouts();
  AdminResult<std::vector<std::string>> get_audit_days();
  AdminResult<nlohmann::json> get_audit_day(std::string_view day,
                                            const std::optional<std::string>& session,
                                            std::optional<std::uint32_t> limit);
  AdminStatus end_session(std::string_view id);
  AdminStatus rename_session(std::string_view id, std::string_view name);
  AdminResult<std::vector<AgentStatus>> get_agents();
  AdminResult<std::vector<DeviceView>> get_devices();
  AdminStatus remove_device(std::string_view id);
  AdminStatus rename_device(std::string_view id, std::string_view name);
  AdminStatus set_device_blocked(std::string_view id, bool blocked);
  AdminStatus set_device_role(std::string_view id, std::string_view role);
  AdminStatus set_device_permissions(std::string_view id, const nlohmann::json& body);
  AdminResult<PairingCode> create_pairing_code(std::string_view label,
                                               const std::vector<std::string>& roots);
  AdminResult<std::uint64_t> clear_lockouts();
  AdminResult<std::vector<std::string>> get_allowed_roots();

  // GET /health without the token, 2 seconds: true for a 2xx answer.
  bool daemon_healthy();

  // The HTTP status of the last answer; 0 when none came.
  int last_status() const { return last_status_; }

 private:
  std::uint16_t port_;
  std::string base_;
  std::string token_;
  bool listener_checked_ = false;
  int last_status_ = 0;
};

// The port of a command: the option; else PORT; else the installed
// definition's; else 38787.
std::uint16_t resolve_port(std::optional<std::uint16_t> option);
// The option, else PORT when it is set and reads as a port; else nothing.
std::optional<std::uint16_t> port_from_option_or_env(std::optional<std::uint16_t> option);

// A client for the port with the admin token (made and saved when there is
// none yet). Never fails.
CliAdminClient new_cli_admin_client(std::uint16_t port);

// The health probe on its own: GET /health on 127.0.0.1 at the port.
bool daemon_answers(std::uint16_t port);

// Small JSON readers of the admin replies.
std::optional<std::vector<std::string>> json_string_list(const nlohmann::json& value);
std::uint64_t json_u64(const nlohmann::json& object, std::string_view key);
// An empty list gives null ("no limit"), else the array of texts.
nlohmann::json strings_or_null(const std::vector<std::string>& list);

}  // namespace quarlo::cli
