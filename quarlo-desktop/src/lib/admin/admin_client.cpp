#include "quarlo-desktop/src/lib/admin/admin_client.h"

#include <cerrno>
#include <utility>

#include "foundation/home.h"
#include "foundation/service_unit.h"
#include "foundation/token.h"
#include "lib/env.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/loopback_http.h"
#include "lib/utf8.h"
#include "platform/listening_sockets.h"
#include "quarlo-desktop/src/lib/bundled_server.h"
#include "server/listen.h"

namespace quarlo::desktop {
namespace {

using json::Json;

constexpr std::string_view kTokenDetail = "cannot read ~/.quarlo/token: ";
constexpr std::string_view kUnreachable = "background service unreachable: ";

AdminCallError offline(std::string detail) {
  AdminCallError e;
  e.kind = "offline";
  e.message = std::string(kAdminOfflineMessage);
  e.detail = std::move(detail);
  return e;
}

// The reason of a failed read without the path read_file puts first: the
// detail names the file in its short form, whatever the home folder is.
std::string reason_of(const std::string& error, const std::string& path) {
  const std::string prefix = path + ": ";
  return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

// A header value may not hold control bytes (tab aside) or DEL: such a
// token is refused here rather than sent as something else.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A refusal as the page gets it: the daemon's own "error" text when it
// sent one, else the generic sentence and the status.
AdminCallError refusal(int status, const Json& body) {
  AdminCallError e;
  e.kind = "http";
  e.status = static_cast<std::uint16_t>(status);
  if (auto text = json::json_text_member(body, "error")) {
    e.message = std::move(*text);
  } else {
    e.message = std::string(kAdminInternalMessage);
    e.detail = "HTTP " + std::to_string(status);
  }
  if (body.is_object()) {
    if (auto it = body.find("fields"); it != body.end()) e.fields = *it;
  }
  e.code = json::json_text_member(body, "code");
  return e;
}

AdminReply admin_call(std::string_view method, std::string_view path, const std::optional<Json>& body,
                      std::chrono::milliseconds timeout) {
  auto token = read_admin_token();
  if (!token) return fail(std::move(token).error());
  const std::uint16_t port = daemon_port();
  if (!header_value_ok(*token)) return fail(offline(std::string(kUnreachable) + "invalid header value"));
  if (auto refused = foreign_listener_refusal(port)) return fail(offline(std::move(*refused)));

  LoopbackRequest request;
  request.method = std::string(method);
  request.target = "/admin" + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dump(*body);
  }
  LoopbackReply reply = loopback_exchange(port, request, timeout);
  switch (reply.kind) {
    case LoopbackReply::Kind::kNoClient:
      return fail(admin_internal_error("http client init failed: " + reply.error));
    case LoopbackReply::Kind::kNoAnswer:
      return fail(offline(std::string(kUnreachable) + reply.error));
    case LoopbackReply::Kind::kBodyFailed:
    case LoopbackReply::Kind::kAnswered:
      break;
  }
  // A body that did not come whole is never parsed: a cut text may still
  // read as some other value.
  Json value;
  if (reply.kind == LoopbackReply::Kind::kAnswered) {
    if (auto parsed = json::parse_strict(reply.body)) value = std::move(*parsed);
  }
  if (reply.status >= 200 && reply.status <= 299) return value;
  return fail(refusal(reply.status, value));
}

}  // namespace

std::optional<std::uint16_t> config_json_port(std::string_view config_text) {
  auto config = json::parse_strict(config_text);
  if (!config || !config->is_object()) return std::nullopt;
  auto it = config->find("port");
  if (it == config->end()) return std::nullopt;
  // Integers only: 40000.0 and "40000" are no port.
  if (!it->is_number_unsigned()) return std::nullopt;
  const auto port = it->get<std::uint64_t>();
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::uint16_t daemon_port() {
  if (auto serving = bound_port()) return *serving;
  if (auto text = read_file(config_json_path()); text && *text) {
    if (auto port = config_json_port(**text)) return *port;
  }
  // Nothing in this project writes "port" to config.json: a daemon started
  // with `quarlo start --port` is found through what that command installed.
  if (auto installed = installed_port()) return *installed;
  return daemon_port_from_env();
}

Result<std::string, AdminCallError> read_admin_token() {
  if (admin_token_from_env()) return std::string(trim_space(env_get("QUARLO_TOKEN").value_or("")));
  const std::string path = admin_token_path();
  auto content = read_file(path);
  if (!content) return fail(admin_internal_error(std::string(kTokenDetail) + reason_of(content.error(), path)));
  if (!*content) return fail(admin_internal_error(std::string(kTokenDetail) + errno_text(ENOENT)));
  if (!is_valid_utf8(**content)) return fail(admin_internal_error(std::string(kTokenDetail) + "not valid UTF-8"));
  return std::string(trim_space(**content));
}

AdminReply desktop_admin_get(std::string_view path, std::chrono::milliseconds timeout) {
  return admin_call("GET", path, std::nullopt, timeout);
}

AdminReply desktop_admin_send(std::string_view method, std::string_view path, const std::optional<Json>& body) {
  return admin_call(method, path, body, kAdminCallTimeout);
}

std::string admin_error_to_json(const AdminCallError& error) {
  std::string out = "{\"kind\":";
  json::append_json_string(out, error.kind);
  out += ",\"status\":";
  out += error.status ? std::to_string(*error.status) : "null";
  out += ",\"message\":";
  json::append_json_string(out, error.message);
  out += ",\"fields\":";
  out += error.fields ? json::dump(*error.fields) : "null";
  out += ",\"detail\":";
  if (error.detail)
    json::append_json_string(out, *error.detail);
  else
    out += "null";
  if (error.code) {
    out += ",\"code\":";
    json::append_json_string(out, *error.code);
  }
  out += "}";
  return out;
}

AdminCallError admin_internal_error(std::optional<std::string> detail) {
  AdminCallError e;
  e.kind = "internal";
  e.message = std::string(kAdminInternalMessage);
  e.detail = std::move(detail);
  return e;
}

}  // namespace quarlo::desktop
