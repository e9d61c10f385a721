// `cloud login`, `cloud link`, `cloud unlink` (`cloud logout`) and `cloud
// status`: linking this computer to a cloud account, in this process. A
// running daemon notices a new or removed link by itself; only `cloud
// status` asks it for its view of the account.
#include "commands/cloud_commands.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/admin_client.h"
#include "app/cli_output.h"
#include "cloud/cloud_linking.h"
#include "cloud/machine_hash.h"
#include "commands/commands.h"
#include "client/device_login.h"
#include "foundation/cloud_link.h"
#include "foundation/host.h"
#include "foundation/secret_store.h"
#include "lib/aead.h"
#include "lib/cloud_http.h"
#include "lib/files.h"
#include "lib/utf8.h"

namespace quarlo::cli {
namespace {

constexpr std::string_view kServerLinkPath = "/api/native/server-links/self";

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The built-in base address every request goes to.
std::string sign_in_base() { return without_trailing_slashes(cloud_base_url()); }

// cloud_request reports a failure by libcurl's own description of it;
// these two are the ones the user is told apart.
CloudCallFailure failure_of(std::string_view text) {
  if (text == "Timeout was reached") return CloudCallFailure::kTimedOut;
  if (text == "Couldn't connect to server") return CloudCallFailure::kNoConnection;
  return CloudCallFailure::kOther;
}

DeviceLoginIo real_io(const std::string& base) {
  DeviceLoginIo io;
  io.post = [base](std::string_view path, const std::string& body,
                   bool machine_hash) -> CloudCallResult {
    CloudRequest request;
    request.method = CloudMethod::kPost;
    request.url = base + std::string(path);
    if (machine_hash) request.headers = with_machine_hash({});
    request.json_body = body;
    request.timeout = kSignInRequestLimit;
    auto reply = cloud_request(request);
    if (!reply) return fail(failure_of(reply.error()));
    return CloudAnswer{reply->status, std::move(reply->body)};
  };
  io.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  io.now = [] { return std::chrono::steady_clock::now(); };
  io.out = [](std::string_view text) { cli_out(text); };
  io.err = [](std::string_view text) { cli_err(text); };
  return io;
}

// Nothing is stored before the approval, so a refusal or Ctrl-C leaves an
// earlier link and its tunnel as they were.
void store_link(const std::string& token, const std::string& base) {
  forget_tunnel_credentials();
  link_cloud(token);
  cli_out("Linked to " + base + ".\n");
}

bool member_set(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

}  // namespace

std::vector<CloudNotice> cloud_status_notices(const nlohmann::json& reply,
                                              bool sign_in_from_newer_version) {
  std::vector<CloudNotice> notices;
  if (sign_in_from_newer_version)
    notices.push_back({"Update required",
                       "the sign-in was saved by a newer version of quarlo that this one cannot "
                       "read",
                       "quarlo update"});
  else if (member_set(reply, "needsUpdate"))
    notices.push_back({"Update required", "this version is too old for the cloud", "quarlo update"});
  if (member_set(reply, "needsRelink"))
    notices.push_back({"Sign in again", "the cloud no longer recognises this computer",
                       "quarlo cloud login"});
  return notices;
}

bool secrets_from_newer_version() {
  // Read, never loaded: loading makes a key where none is and moves a
  // foreign one aside.
  auto content = read_file(secrets_key_path());
  if (!content || !*content) return false;
  std::string& bytes = **content;
  const bool newer = store_key_from_newer_version(bytes);
  // It may be a key in the clear (the older form).
  secure_wipe(bytes.data(), bytes.size());
  return newer;
}

std::string cloud_status_notice_lines(const nlohmann::json& reply) {
  std::string lines;
  for (const auto& n : cloud_status_notices(reply, false))
    lines += "  " + n.title + ": " + n.text + " — run `" + n.command + "`.\n";
  if (member_set(reply, "accountSuspended"))
    lines += "  Account suspended: the cloud has suspended this computer's account — see the "
             "website.\n";
  return lines;
}

int run_cloud_login_command(const Command& command) {
  const std::string base = sign_in_base();
  const std::string given = without_trailing_slashes(trim_space(command.url.value_or("")));
  if (!given.empty() && given != base) cli_out("note: this build links only to " + base + "\n");
  if (auto link = load_cloud_link())
    cli_out("This computer is linked to " + link->url + " now; approving replaces that link.\n");
  const std::string label = command.label && !trim_space(*command.label).empty()
                                ? *command.label
                                : host_label();

  const DeviceLoginIo io = real_io(base);
  auto started = start_device_login(io, label);
  if (!started) {
    cli_err(started.error().message() + "\n");
    return kExitFailure;
  }
  cli_out(device_code_text(*started));
  auto token = poll_device_login(io, *started);
  if (!token) {
    cli_err(token.error().message() + "\n");
    return kExitFailure;
  }
  store_link(*token, base);
  return kExitOk;
}

int run_cloud_link_command(const Command& command) {
  const std::string token = command.token.value_or("");
  if (trim_space(token).empty()) exit_with_error("the token is empty");
  store_link(token, sign_in_base());
  return kExitOk;
}

int run_cloud_unlink_command(const Command&) {
  bool released = false;
  if (auto link = load_cloud_link()) {
    CloudRequest request;
    request.method = CloudMethod::kDelete;
    request.url = without_trailing_slashes(link->url) + std::string(kServerLinkPath);
    request.bearer = link->token;
    request.timeout = kUnlinkRequestLimit;
    auto reply = cloud_request(request);
    released = reply && reply->status >= 200 && reply->status <= 299;
  }
  unlink_cloud();
  std::string out =
      "Signed out: this computer is no longer linked to a cloud account.\n"
      "  Remote access is off; your phone still works on the same network.\n";
  out += released ? "  The cloud has released this computer.\n"
                  : "  The cloud could not be reached, so your account may still list this "
                    "computer;\n  remove it on the website if it does.\n";
  cli_out(out);
  return kExitOk;
}

int run_cloud_status_command(const Command&) {
  auto link = load_cloud_link();
  if (!link) {
    cli_out("not linked\n"
            "  run: quarlo cloud login\n"
            "  (everything self-hosted keeps working without a link)\n");
    return kExitOk;
  }
  cli_out("linked to " + link->url + "\n");
  auto client = new_cli_admin_client(resolve_port(std::nullopt));
  auto reply = client.admin_get("/admin/cloud/status");
  if (!reply) return kExitOk;
  const std::string notices = cloud_status_notice_lines(*reply);
  if (!notices.empty()) cli_out("\n" + notices);
  return kExitOk;
}

}  // namespace quarlo::cli
