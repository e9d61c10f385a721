#include "quarlo-desktop/src/lib/shell_ops.h"

#include "lib/json_record.h"
#include "quarlo-desktop/src/lib/identity.h"
#include "quarlo-desktop/src/lib/link_policy.h"

namespace quarlo::desktop {
namespace {

using json::Json;

struct OpGrant {
  std::string_view op, facility, operation;
};

// The shell's names for what each operation needs of the permission set.
constexpr OpGrant kOps[] = {
    {"app_info", "app", "version"},
    {"open_url", "opener", "open_url"},
    {"reveal_file", "opener", "reveal_item_in_dir"},
    {"pick_file", "dialog", "open"},
    {"pick_folder", "dialog", "open"},
    {"restart", "process", "restart"},
    {"update_install", "updater", "download_and_install"},
    {"exit", "process", "exit"},
};

BridgeReply bad_argument(std::string_view key, std::string_view op) {
  return reply_error("invalid args `" + std::string(key) + "` for shell operation `" + std::string(op) + "`");
}

}  // namespace

std::string BridgeReply::json() const {
  std::string out = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  out += ok ? value_json : error_value_json();
  out += "}";
  return out;
}

std::string BridgeReply::error_value_json() const {
  if (error_json) return *error_json;
  std::string out;
  json::append_json_string(out, error);
  return out;
}

BridgeReply reply_value(std::string value_json) { return {true, std::move(value_json), {}, std::nullopt}; }

BridgeReply reply_error(std::string_view sentence) { return {false, "null", std::string(sentence), std::nullopt}; }

BridgeReply reply_error_json(std::string error_json) { return {false, "null", {}, std::move(error_json)}; }

BridgeMessage read_bridge_message(std::string_view json_text) {
  BridgeMessage m;
  auto parsed = json::parse_strict(json_text);
  if (!parsed || !parsed->is_object()) return m;
  const Json& obj = *parsed;
  auto name_of = [&](const char* key) -> const Json* {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &*it : nullptr;
  };
  if (const Json* op = name_of("shell")) {
    m.kind = BridgeMessage::Kind::kShell;
    m.name = op->get<std::string>();
  } else if (const Json* cmd = name_of("cmd")) {
    m.kind = BridgeMessage::Kind::kCommand;
    m.name = cmd->get<std::string>();
  } else {
    return m;
  }
  if (auto it = obj.find("args"); it != obj.end()) m.args_json = json::dump(*it);
  return m;
}

std::variant<ShellCall, BridgeReply> route_shell_call(const PermissionSet& permissions,
                                                      const CallOrigin& origin, std::string_view op,
                                                      std::string_view args_json) {
  const OpGrant* grant = nullptr;
  for (const auto& g : kOps)
    if (g.op == op) grant = &g;
  if (!grant || !permissions.permits(origin.window_label, origin.page_url, grant->facility, grant->operation))
    return reply_error(kNotAllowed);
  auto parsed = json::parse_strict(args_json);
  const Json args = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ShellCall call;
  if (op == "app_info") {
    call.op = ShellOp::kAppInfo;
  } else if (op == "restart") {
    call.op = ShellOp::kRestart;
  } else if (op == "update_install") {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
      return bad_argument("rid", op);
    call.op = ShellOp::kUpdateInstall;
    call.rid = it->get<std::uint32_t>();
  } else if (op == "open_url") {
    auto url = text("url");
    if (!url) return bad_argument("url", op);
    // The scheme rule of the opener's grant.
    if (!opener_allows(*url)) return reply_error(kNotAllowed);
    call.op = ShellOp::kOpenUrl;
    call.target = *url;
  } else if (op == "reveal_file") {
    auto path = text("path");
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
      return bad_argument("path", op);
    call.op = ShellOp::kRevealFile;
    call.target = *path;
  } else {
    call.op = op == "pick_file" ? ShellOp::kPickFile : ShellOp::kPickFolder;
    if (auto it = args.find("title"); it != args.end() && !it->is_null()) {
      if (!it->is_string()) return bad_argument("title", op);
      call.title = it->get<std::string>();
    }
  }
  return call;
}

std::string app_info_json(std::string_view shell_version) {
  std::string out = "{\"name\":";
  json::append_json_string(out, kProductName);
  out += ",\"version\":";
  json::append_json_string(out, kDesktopVersion);
  out += ",\"identifier\":";
  json::append_json_string(out, kIdentifier);
  out += ",\"shellVersion\":";
  json::append_json_string(out, shell_version);
  out += "}";
  return out;
}

}  // namespace quarlo::desktop
