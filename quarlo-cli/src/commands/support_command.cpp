#include "commands/support_command.h"

#include <nlohmann/json.hpp>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "commands/commands.h"
#include "cloud/support_cases.h"
#include "foundation/cloud_link.h"
#include "foundation/support_redaction.h"
#include "lib/build_arch.h"
#include "lib/cloud_http.h"
#include "lib/tail.h"
#include "lib/utf8.h"
#include "lib/version.h"
#include "commands/logs_command.h"

namespace quarlo::cli {
namespace {

// The text of an outcome that ends the command with a failure, or nothing
// for success with the line to print in `printed`.
std::optional<std::string_view> outcome_failure(const CloudReply& reply, std::string& printed) {
  if (auto failure = support_send_failure(reply.status)) return failure;
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return kSupportUnconfirmed;
  printed = "Sent.";
  if (body.is_object()) {
    auto id = body.find("id");
    if (id != body.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      printed = "Sent. Your case number is " + id->get<std::string>() + ".";
  }
  return std::nullopt;
}

std::string json_member_text(const nlohmann::json& status, std::string_view key) {
  auto it = status.find(key);
  return it == status.end() ? "null" : it->dump();
}

}  // namespace

void support_send(std::string_view message, bool feedback,
                  const std::optional<std::string>& contact) {
  if (trim_space(message).empty()) exit_with_error(support_blank_message_text(feedback));
  // Linked or not, the case goes to the built-in address and carries none of
  // the link's credentials.
  auto reply = post_support_case(support_case_body(message, feedback, std::nullopt, contact));
  if (!reply) exit_with_error(kSupportUnreachable);
  std::string printed;
  if (auto failure = outcome_failure(*reply, printed)) exit_with_error(*failure);
  cli_out(printed + "\n");
}

std::string support_report(const std::optional<std::string>& status,
                           const std::optional<std::vector<std::string>>& log) {
  std::string out = "Quarlo " + std::string(kVersion) + "\nos: " + std::string(build_os()) + " " +
                    std::string(build_arch()) + "\n";
  auto reply = status ? nlohmann::json::parse(*status, nullptr, false) : nlohmann::json();
  if (status && reply.is_object()) {
    auto running = reply.find("running");
    auto version = reply.find("version");
    out += "daemon: running=";
    out += running != reply.end() && running->is_boolean() && running->get<bool>() ? "true"
                                                                                    : "false";
    out += " v";
    out += version != reply.end() && version->is_string() ? version->get<std::string>() : "?";
    out += " sessions=" + json_member_text(reply, "sessions");
    out += " devices=" + json_member_text(reply, "devices") + "\n";
  } else {
    out += "daemon: unreachable\n";
  }
  if (log) {
    out += "\n--- log (last 60 lines) ---\n";
    for (const auto& line : *log) out += line + "\n";
  }
  return out;
}

void support_details(std::optional<std::uint16_t> port_option) {
  std::optional<std::string> status;
  {
    auto client = new_cli_admin_client(resolve_port(port_option));
    if (auto reply = client.admin_get("/admin/status")) status = reply->dump();
  }
  const auto secrets = order_redaction_list(gather_redaction_texts());
  const auto log = read_last_lines_lossy(server_log_path(), kSupportLogLines);
  cli_out(redact(support_report(status, log), secrets));
}

int run_support_send_command(const Command& command) {
  support_send(command.message.value_or(""), command.feedback, command.contact);
  return kExitOk;
}

int run_support_details_command(const Command& command) {
  support_details(command.port);
  return kExitOk;
}

}  // namespace quarlo::cli
