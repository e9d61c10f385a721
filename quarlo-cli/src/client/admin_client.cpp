#include "client/admin_client.h"

#include "auth/device_store.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "foundation/token.h"
#include "lib/env.h"
#include "lib/json_record.h"
#include "lib/loopback_http.h"
#include "lib/session_id.h"
#include "lib/utf8.h"
#include "platform/listening_sockets.h"
#include "server/listen.h"
#include "service/service_control.h"

namespace quarlo::cli {
namespace {

using json::Json;

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_member(const Json& object, std::string_view key, std::string fallback = {}) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : fallback;
}

bool true_member(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_boolean() && v.get<bool>();
}

AdminError error_of_status(int status) {
  switch (status) {
    case 400:
      return AdminError::kRejected;
    case 401:
    case 403:
      return AdminError::kRefused;
    case 404:
      return AdminError::kNotFound;
    default:
      return AdminError::kFailed;
  }
}

DeviceView device_view(const Json& d) {
  DeviceView v;
  v.id = text_member(d, "id");
  v.label = text_member(d, "label");
  v.role = text_member(d, "role", "view");
  v.revoked = true_member(d, "revoked");
  v.createdAt = text_member(d, "createdAt");
  for (const auto& row : kPermissionCatalogue)
    v.permissions.emplace_back(std::string(row.key), true_member(d, row.key));
  v.allowedRoots = json_string_list(member(d, "allowedRoots"));
  v.allowedSessions = json_string_list(member(d, "allowedSessions"));
  v.allowedAgents = json_string_list(member(d, "allowedAgents"));
  return v;
}

}  // namespace

std::string admin_error_text(AdminError error, std::string_view hint) {
  switch (error) {
    case AdminError::kNotRunning:
      return "not running on this computer. " + std::string(hint);
    case AdminError::kRefused:
      return "quarlo refused this request. Run it as the same user who installed it.";
    case AdminError::kNotFound:
      return "No paired device matches that. See `quarlo device list`.";
    case AdminError::kRejected:
      return "That wasn't accepted — check the command with `--help`.";
    case AdminError::kFailed:
      break;
  }
  return "Something went wrong on this computer. Try again, or run `quarlo doctor`.";
}

std::string admin_failure_text(AdminError error) { return admin_error_text(error, start_hint()); }

std::string session_start_error_text(AdminError error) {
  if (error == AdminError::kRejected)
    return "could not start it — check the agent and the folder (`quarlo session new --help`)";
  return admin_failure_text(error);
}

CliAdminClient::CliAdminClient(std::uint16_t port, std::string token)
    : port_(port), base_("http://127.0.0.1:" + std::to_string(port)), token_(std::move(token)) {}

AdminResult<Json> CliAdminClient::admin_request(std::string_view method, std::string_view path,
                                                const Json* body) {
  if (!listener_checked_) {
    if (auto refusal = foreign_listener_refusal(port_)) exit_with_error(*refusal);
    listener_checked_ = true;
  }
  LoopbackRequest request;
  request.method = std::string(method);
  request.target = std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  LoopbackReply reply = loopback_exchange(port_, request, kAdminExchangeLimit);
  last_status_ = reply.status;
  switch (reply.kind) {
    case LoopbackReply::Kind::kNoClient:
    case LoopbackReply::Kind::kNoAnswer:
      return fail(AdminError::kNotRunning);
    case LoopbackReply::Kind::kBodyFailed:
    case LoopbackReply::Kind::kAnswered:
      break;
  }
  // A refusal's body says nothing the command line shows.
  if (reply.status < 200 || reply.status > 299) return fail(error_of_status(reply.status));
  if (reply.kind == LoopbackReply::Kind::kBodyFailed) return fail(AdminError::kFailed);
  auto parsed = json::parse_strict(reply.body);
  if (!parsed) return fail(AdminError::kFailed);
  return std::move(*parsed);
}

AdminResult<Json> CliAdminClient::admin_get(std::string_view path) {
  return admin_request("GET", path);
}

AdminResult<std::vector<Lockout>> CliAdminClient::get_lockouts() {
  auto reply = admin_get("/admin/auth/lockouts");
  if (!reply) return fail(reply.error());
  std::vector<Lockout> out;
  const Json& list = member(*reply, "lockouts");
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    out.push_back(Lockout{json_u64(entry, "failures"), json_u64(entry, "expiresInSecs")});
  return out;
}

AdminResult<std::vector<std::string>> CliAdminClient::get_audit_days() {
  auto reply = admin_get("/admin/audit");
  if (!reply) return fail(reply.error());
  return json_string_list(member(*reply, "days")).value_or(std::vector<std::string>{});
}

AdminResult<Json> CliAdminClient::get_audit_day(std::string_view day,
                                                const std::optional<std::string>& session,
                                                std::optional<std::uint32_t> limit) {
  const bool with_session = session && !session->empty();
  if (!is_valid_day(day) || (with_session && !is_valid_session_id(*session)))
    return fail(AdminError::kRejected);
  std::string query;
  if (with_session) query = "session=" + *session;
  if (limit) query += (query.empty() ? "" : "&") + std::string("limit=") + std::to_string(*limit);
  std::string path = "/admin/audit/" + std::string(day);
  if (!query.empty()) path += "?" + query;
  return admin_get(path);
}

AdminStatus CliAdminClient::end_session(std::string_view id) {
  auto r = admin_request("DELETE", "/admin/sessions/" + std::string(id));
  if (!r) return fail(r.error());
  return {};
}

AdminStatus CliAdminClient::rename_session(std::string_view id, std::string_view name) {
  const Json body = {{"name", std::string(name)}};
  auto r = admin_request("PATCH", "/admin/sessions/" + std::string(id), &body);
  if (!r) return fail(r.error());
  return {};
}

AdminResult<std::vector<AgentStatus>> CliAdminClient::get_agents() {
  auto reply = admin_get("/admin/agents");
  if (!reply) return fail(reply.error());
  const Json& list = member(*reply, "agents");
  if (!list.is_array()) return fail(AdminError::kFailed);
  std::vector<AgentStatus> out;
  for (const auto& a : list)
    out.push_back(
        AgentStatus{text_member(a, "id"), text_member(a, "label"), true_member(a, "installed")});
  return out;
}

AdminResult<std::vector<DeviceView>> CliAdminClient::get_devices() {
  auto reply = admin_get("/admin/devices");
  if (!reply) return fail(reply.error());
  const Json& list = member(*reply, "devices");
  if (!list.is_array()) return fail(AdminError::kFailed);
  std::vector<DeviceView> out;
  for (const auto& d : list) out.push_back(device_view(d));
  return out;
}

AdminStatus CliAdminClient::remove_device(std::string_view id) {
  auto r = admin_request("DELETE", "/admin/devices/" + std::string(id));
  if (!r) return fail(r.error());
  return {};
}

AdminStatus CliAdminClient::rename_device(std::string_view id, std::string_view name) {
  const Json body = {{"name", std::string(name)}};
  auto r = admin_request("PATCH", "/admin/devices/" + std::string(id), &body);
  if (!r) return fail(r.error());
  return {};
}

AdminStatus CliAdminClient::set_device_blocked(std::string_view id, bool blocked) {
  const Json body = {{"blocked", blocked}};
  auto r = admin_request("POST", "/admin/devices/" + std::string(id) + "/block", &body);
  if (!r) return fail(r.error());
  return {};
}

AdminStatus CliAdminClient::set_device_role(std::string_view id, std::string_view role) {
  const Json body = {{"role", std::string(role)}};
  auto r = admin_request("POST", "/admin/devices/" + std::string(id) + "/role", &body);
  if (!r) return fail(r.error());
  return {};
}

AdminStatus CliAdminClient::set_device_permissions(std::string_view id, const Json& body) {
  auto r = admin_request("POST", "/admin/devices/" + std::string(id) + "/permissions", &body);
  if (!r) return fail(r.error());
  return {};
}

AdminResult<PairingCode> CliAdminClient::create_pairing_code(
    std::string_view label, const std::vector<std::string>& roots) {
  Json body = Json::object();
  const std::string_view trimmed = trim_space(label);
  if (!trimmed.empty()) body["label"] = std::string(trimmed);
  if (!roots.empty()) body["allowedRoots"] = roots;
  auto reply = admin_request("POST", "/admin/devices/pair", &body);
  if (!reply) return fail(reply.error());
  const Json& code = member(*reply, "code");
  const Json& url = member(member(*reply, "qr"), "url");
  if (!code.is_string() || !url.is_string()) return fail(AdminError::kFailed);
  return PairingCode{code.get<std::string>(), url.get<std::string>()};
}

AdminResult<std::uint64_t> CliAdminClient::clear_lockouts() {
  const Json body = Json::object();
  auto reply = admin_request("POST", "/admin/auth/unlock", &body);
  if (!reply) return fail(reply.error());
  return json_u64(*reply, "cleared");
}

AdminResult<std::vector<std::string>> CliAdminClient::get_allowed_roots() {
  auto reply = admin_get("/admin/config");
  if (!reply) return fail(reply.error());
  return json_string_list(member(member(*reply, "config"), "allowedRoots"))
      .value_or(std::vector<std::string>{});
}

bool CliAdminClient::daemon_healthy() { return daemon_answers(port_); }

std::optional<std::uint16_t> port_from_option_or_env(std::optional<std::uint16_t> option) {
  if (option) return option;
  auto env = env_get("PORT");
  if (!env || !is_valid_utf8(*env)) return std::nullopt;
  return parse_port(*env);
}

std::uint16_t resolve_port(std::optional<std::uint16_t> option) {
  if (auto p = port_from_option_or_env(option)) return *p;
  if (auto p = installed_port()) return *p;
  return kDefaultDaemonPort;
}

CliAdminClient new_cli_admin_client(std::uint16_t port) {
  return CliAdminClient(port, admin_token());
}

bool daemon_answers(std::uint16_t port) {
  LoopbackRequest request;
  request.target = "/health";
  auto reply = loopback_exchange(port, request, kHealthLimit);
  return reply.kind == LoopbackReply::Kind::kAnswered && reply.status >= 200 && reply.status <= 299;
}

std::optional<std::vector<std::string>> json_string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::uint64_t json_u64(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

Json strings_or_null(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

}  // namespace quarlo::cli
