// `config` (`config show`), `config name` and `config audit`: the settings
// the daemon reports, and the two the command line may change.
#include "commands/audit_commands.h"
#include "app/cli_output.h"
#include "app/cli_text.h"
#include "commands/commands.h"
#include "lib/json_record.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

using json::Json;

constexpr std::size_t kMaxHostLabel = 100;
constexpr std::string_view kLocked =
    "That setting is set by your administrator and cannot be changed here.";

std::vector<std::string> texts_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  return json_string_list(*it).value_or(std::vector<std::string>{});
}

CliAdminClient config_client(const Command& command) {
  return new_cli_admin_client(resolve_port(command.port));
}

}  // namespace

ConfigView parse_config_reply(const Json& reply) {
  ConfigView view;
  const Json config =
      reply.is_object() && reply.contains("config") ? reply["config"] : Json::object();
  if (config.is_object()) {
    if (auto it = config.find("hostLabel"); it != config.end() && it->is_string()) {
      const std::string label = it->get<std::string>();
      if (!trim_space(label).empty()) view.hostLabel = label;
    }
    if (auto it = config.find("audit"); it != config.end()) view.audit = *it != Json(false);
  }
  view.allowedRoots = texts_of(config, "allowedRoots");
  view.locked = texts_of(reply, "locked");
  return view;
}

ConfigView get_config(CliAdminClient& client) {
  auto reply = client.admin_get("/admin/config");
  if (!reply) exit_with_error(admin_failure_text(reply.error()));
  return parse_config_reply(*reply);
}

void config_put(CliAdminClient& client, std::string_view key, const Json& body) {
  const ConfigView config = get_config(client);
  if (!locked_suffix(config.locked, key).empty()) exit_with_error(kLocked);
  if (auto r = client.admin_request("PUT", "/admin/config", &body); !r) {
    if (r.error() == AdminError::kRefused) exit_with_error(kLocked);
    exit_with_error(admin_failure_text(r.error()));
  }
  cli_out("Config saved\n");
}

std::string locked_suffix(const std::vector<std::string>& locked, std::string_view key) {
  for (const auto& k : locked)
    if (k == key) return "  (set by your administrator)";
  return {};
}

std::string folders_lines(const std::vector<std::string>& folders) {
  if (folders.empty()) return "  Any folder — this computer sets no limit\n";
  std::string out;
  for (const auto& f : folders) out += "  " + f + "\n";
  return out;
}

std::string config_text(const ConfigView& config) {
  std::string out = "General\n";
  out += "  Host label   " + config.hostLabel.value_or("(default hostname)") +
         locked_suffix(config.locked, "hostLabel") + "\n";
  out += "  Audit log    " + std::string(config.audit ? "on" : "off") +
         locked_suffix(config.locked, "audit") + "\n";
  out += "\nFolders this computer allows (read-only)\n";
  out += folders_lines(config.allowedRoots);
  if (!config.locked.empty())
    out += "\nSome settings are set by your administrator and cannot be changed here.\n";
  return out + "\nChange: quarlo config name <label> · quarlo config audit on|off";
}

std::optional<std::string> host_label_problem(std::string_view trimmed) {
  if (scalar_count(trimmed) > kMaxHostLabel)
    return "A host label is at most " + std::to_string(kMaxHostLabel) + " characters.";
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const std::optional<char32_t> c = utf8_decode_at(trimmed, i);
    if (c && (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)))
      return std::string("A host label can't contain control characters.");
  }
  return std::nullopt;
}

int run_config_show_command(const Command& command) {
  auto client = config_client(command);
  cli_out(config_text(get_config(client)) + "\n");
  return kExitOk;
}

int run_config_name_command(const Command& command) {
  const std::string label(trim_space(command.label.value_or("")));
  if (auto problem = host_label_problem(label)) exit_with_error(*problem);
  auto client = config_client(command);
  config_put(client, "hostLabel", Json{{"hostLabel", label.empty() ? Json(nullptr) : Json(label)}});
  return kExitOk;
}

int run_config_audit_command(const Command& command) {
  auto client = config_client(command);
  config_put(client, "audit", Json{{"audit", command.audit_on.value_or(true)}});
  return kExitOk;
}

}  // namespace quarlo::cli
