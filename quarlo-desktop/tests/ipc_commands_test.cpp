// The page's commands through `desktop_ipc_harness`: how arguments are read
// and refused, and the form each of the 55 commands answers in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "cloud/update_check.h"
#include "ipc_harness.h"
#include "lib/build_arch.h"
#include "lib/version.h"
#include "support/fake_cloud.h"

namespace quarlo::test {
namespace {

using nlohmann::json;

std::string arg_error(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string missing(const std::string& key, const std::string& command) {
  return arg_error(key, command, "command " + command + " missing required key " + key);
}

constexpr const char* kInternal = "Something went wrong inside the app. Please try again.";
constexpr const char* kNoBrowser = "could not open browser: xdg-open exited with status 3";

// What a built admin command answers in a HOME without a token file: it
// fails before any connection.
json no_token() {
  return {{"kind", "internal"}, {"status", nullptr}, {"message", kInternal}, {"fields", nullptr},
          {"detail", "cannot read ~/.quarlo/token: No such file or directory"}};
}

// The page's form of a cloud failure.
json cloud_error(const std::string& kind, const std::string& message, const std::string& detail) {
  return {{"kind", kind}, {"message", message}, {"detail", detail}};
}

constexpr const char* kNotLinked =
    "Remote access goes through Quarlo. Sign in and link this computer to use it — until then, phones connect on "
    "the same network.";

// Remote access in a HOME without a cloud link, switched off.
json remote_off() {
  return {{"available", false}, {"enabled", false}, {"running", false}, {"cloudLinked", false}, {"linkInvalid", false}};
}

struct Case {
  IpcCall call;
  bool ok;
  json answer;
};

void expect_answers(const std::vector<Case>& cases, const std::string& home) {
  std::vector<IpcCall> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  auto answers = run_ipc_calls(calls, home);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(answers[i].ok, c.ok) << c.call.cmd << " " << c.call.args.value_or("(bytes)") << ": " << answers[i].line;
    EXPECT_EQ(answers[i].value, c.answer) << c.call.cmd << " " << c.call.args.value_or("(bytes)");
  }
}

TEST(IpcCommands, ArgumentsAreReadAndRefusedAsThePageIsPromised) {
  TempDir home;
  const std::string audit = "admin_audit_day", perms = "admin_set_device_permissions";
  auto patch = [&](const std::string& p) { return IpcCall{perms, R"({"id":"d1","patch":)" + p + "}"}; };
  auto limit = [&](const std::string& l) { return IpcCall{audit, R"({"date":"2026-01-02","limit":)" + l + "}"}; };
  const std::vector<Case> cases = {
      {{"tunnel_set", "{}"}, false, missing("enabled", "tunnel_set")},
      {{"set_crash_reporting", R"({"on":"true"})"},
       false,
       arg_error("on", "set_crash_reporting", R"(invalid type: string "true", expected a boolean)")},
      {limit("2.5"), false, arg_error("limit", audit, "invalid type: floating point `2.5`, expected u32")},
      {limit("-1"), false, arg_error("limit", audit, "invalid value: integer `-1`, expected u32")},
      {limit("4294967296"), false, arg_error("limit", audit, "invalid value: integer `4294967296`, expected u32")},
      {limit("0"), false, no_token()},
      {limit("4294967295"), false, no_token()},
      {{audit, R"({"limit":1})"}, false, missing("date", audit)},
      {{"attach_session", R"({"id":null})"},
       false,
       arg_error("id", "attach_session", "invalid type: null, expected a string")},
      {{"attach_session", R"({"id":"x","name":null})"}, false, "That session is no longer running."},
      {{"attach_session", R"({"id":"x","name":5})"},
       false,
       arg_error("name", "attach_session", "invalid type: integer `5`, expected a string")},
      {{"attach_session", R"({"id":"x","force":"yes"})"},
       false,
       arg_error("force", "attach_session", R"(invalid type: string "yes", expected a boolean)")},
      {{"admin_set_config", R"({"patch":null})"}, false, no_token()},
      {{"admin_set_config", "{}"}, false, missing("patch", "admin_set_config")},
      {patch(R"({"canKill":true,"canKill":false})"), false, arg_error("patch", perms, "duplicate field `canKill`")},
      {patch(R"("x")"), false, arg_error("patch", perms, R"(invalid type: string "x", expected struct PermissionsPatch)")},
      {patch("null"), false, arg_error("patch", perms, "invalid type: null, expected struct PermissionsPatch")},
      {patch("5"), false, arg_error("patch", perms, "invalid type: integer `5`, expected struct PermissionsPatch")},
      {patch("true"), false, arg_error("patch", perms, "invalid type: boolean `true`, expected struct PermissionsPatch")},
      {patch(R"({"role":5})"), false, arg_error("patch", perms, "invalid type: integer `5`, expected a string")},
      {patch(R"({"allowedRoots":["/a",1]})"), false,
       arg_error("patch", perms, "invalid type: integer `1`, expected a string")},
      {patch(R"({"canGit":"yes"})"), false, arg_error("patch", perms, R"(invalid type: string "yes", expected a boolean)")},
      {patch(R"({"canGit":true,"other":{"x":1,"x":2}})"), false, no_token()},
      {{perms, R"({"patch":{}})"}, false, missing("id", perms)},
      // A member given twice keeps its last value, outside `patch` and for
      // `patch` itself.
      {{"tunnel_set", R"({"enabled":"no","enabled":true})"}, false, kNotLinked},
      {{"set_crash_reporting", R"({"on":"no","on":false})"}, true, nullptr},
      {{perms, R"({"id":"d1","patch":{"canKill":true,"canKill":false},"patch":{"canKill":true}})"}, false,
       no_token()},
      {{"admin_pair_device", R"({"allowedRoots":"x"})"},
       false,
       arg_error("allowedRoots", "admin_pair_device", R"(invalid type: string "x", expected a sequence)")},
      {{"admin_pair_device", R"({"ttlDays":"7"})"},
       false,
       arg_error("ttlDays", "admin_pair_device", R"(invalid type: string "7", expected a number)")},
      {{"admin_pair_device", R"({"label":null,"ttlDays":2.5,"allowedRoots":[]})"}, false,
       no_token()},
      // Payloads that are no object.
      {{"tunnel_set", "[]"}, false, missing("enabled", "tunnel_set")},
      {{"tunnel_set", R"("enabled")"}, false, missing("enabled", "tunnel_set")},
      {{"status_snapshot", "[]"}, true, nullptr},
      {{"admin_pair_device", "[]"}, false, no_token()},
      {{"attach_session", std::nullopt, "AQI="},
       false,
       arg_error("id", "attach_session",
                 "command attach_session expected a value for key id but the IPC call used a bytes payload")},
      {{"status_snapshot", std::nullopt, "AQI="}, true, nullptr},
      {{"admin_status", R"({"force":true})"}, false, no_token()},
  };
  expect_answers(cases, home.path());
  // Refused before any work, accepted after: the one desktop.json is the
  // last call's.
  EXPECT_EQ(file_text(home.path() + "/.quarlo/desktop.json"), "{\n  \"crash_reports\": false\n}");
}

TEST(IpcCommands, ARefusedPreferenceWritesNothing) {
  TempDir home;
  expect_answers({{{"set_crash_reporting", R"({"on":"true"})"},
                   false,
                   arg_error("on", "set_crash_reporting", R"(invalid type: string "true", expected a boolean)")}},
                 home.path());
  EXPECT_NE(::access((home.path() + "/.quarlo").c_str(), F_OK), 0) << "the data folder appeared";
}

// Every name of the command table, as the page is promised it, with its
// form: now or task, and what it answers while its work is not built.
TEST(IpcCommands, EachOfTheFiftyFiveNamesAnswersInItsColumnsForm) {
  TempDir home;
  // The admin client's port: config.json's comes before PORT.
  put_file(home.path() + "/.quarlo/config.json", R"({"port":40123})");
  // The log folder is a plain file: the page's error is still answered.
  put_file(home.path() + "/.local/state/com.orvane.quarlo.desktop", "not a folder");
  std::vector<Case> cases = {
      // Now, built: the preferences read before they are written.
      {{"status_snapshot"}, true, nullptr},
      {{"usage_notice_pending"}, true, true},
      {{"crash_reporting_enabled"}, true, true},
      {{"ack_usage_notice"}, true, nullptr},
      {{"set_crash_reporting", R"({"on":false})"}, true, nullptr},
      {{"usage_notice_pending"}, true, false},
      {{"crash_reporting_enabled"}, true, false},
      {{"support_cases"}, true, json::array()},
      // Now, built whole.
      {{"launch_at_login"}, true, {{"supported", true}, {"enabled", false}}},
      {{"default_host_label"}, true, "box-1"},
      {{"record_error", R"({"what":"render","message":"boom"})"}, true, nullptr},
      {{"cloud_configured"}, true, true},
      {{"tunnel_status"}, true, remote_off()},
      {{"tunnel_set", R"({"enabled":false})"}, true, remote_off()},
      {{"policy_refusal"}, true, nullptr},
      {{"admin_endpoint"}, true, {{"host", "127.0.0.1"}, {"port", 40123}}},
      {{"update_download_open"}, false, "Check for updates first."},
      {{"attach_session", R"({"id":"s1"})"}, false, "That session is no longer running."},
      // No unit in the test's HOME, and a user manager that does not answer.
      {{"service_info"},
       true,
       {{"platform", "linux"}, {"manager", "systemd"}, {"installed", false}, {"label", nullptr}, {"supported", false}}},
      {{"service_start"}, false, "This computer's background service is not installed."},
      {{"service_stop"}, false, "This computer's background service is not installed."},
      {{"daemon_restart"}, false, "This computer's background service is not installed."},
      {{"set_launch_at_login", R"({"on":1})"},
       false,
       arg_error("on", "set_launch_at_login", "invalid type: integer `1`, expected a boolean")},
      {{"set_launch_at_login", R"({"on":false})"}, true, nullptr},
      // Tasks: sentence commands and those that never fail.
      // The loopback cloud below answers 404 to all but the update check.
      {{"send_support_case", R"({"message":"help"})"},
       false,
       "Your message could not be sent just now. Please try again in a few minutes."},
      {{"support_case_status", R"({"id":"c1"})"}, false, "That message cannot be checked from this app."},
      {{"support_email_setting"}, true, nullptr},
      {{"update_check"}, true, nullptr},
      {{"update_download_check"}, true, {{"mode", "self"}}},
      // No token to ask the daemon with, and no log folder to read.
      {{"copy_diagnostics"},
       true,
       "Quarlo " + std::string(kVersion) + "\nos: linux " + std::string(build_arch()) + "\ndaemon: unreachable (" +
           kInternal + ")\n"},
      {{"Admin_status"}, false, "Command Admin_status not found"},
      {{"admin_status "}, false, "Command admin_status  not found"},
  };
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"admin_status", ""},
      {"admin_devices", ""},
      {"admin_pair_device", ""},
      {"admin_revoke_device", R"({"id":"d1"})"},
      {"admin_rename_device", R"({"id":"d1","name":"n"})"},
      {"admin_set_device_role", R"({"id":"d1","role":"view"})"},
      {"admin_set_device_blocked", R"({"id":"d1","blocked":true})"},
      {"admin_set_device_permissions", R"({"id":"d1","patch":{}})"},
      {"admin_auth_lockouts", ""},
      {"admin_auth_unlock", ""},
      {"admin_sessions", ""},
      {"admin_create_session", R"({"id":"s1"})"},
      {"admin_rename_session", R"({"id":"s1","name":"n"})"},
      {"admin_kill_session", R"({"id":"s1"})"},
      {"admin_config", ""},
      {"admin_set_config", R"({"patch":{}})"},
      {"admin_agents", ""},
      {"admin_capabilities", ""},
      {"admin_audit", ""},
      {"admin_audit_day", R"({"date":"2026-01-02"})"},
      {"admin_delete_audit_day", R"({"date":"2026-01-02"})"},
  };
  // Every admin command is built: without a token each fails before any
  // connection.
  for (const auto& [name, args] : admin)
    cases.push_back({{name, args.empty() ? std::nullopt : std::optional(args)}, false, no_token()});
  // The account commands run: no one is signed in (this process has no
  // secret store), and the browser cannot open.
  cases.push_back({{"cloud_me"}, true, nullptr});
  cases.push_back({{"cloud_logout"}, true, nullptr});
  cases.push_back({{"cloud_login"}, false, {{"kind", "internal"}, {"message", kInternal}, {"detail", kNoBrowser}}});
  // The link commands run: the daemon calls fail before any connection,
  // no one is signed in and the browser cannot open.
  const json no_daemon = cloud_error("internal", kInternal, no_token()["detail"]);
  cases.push_back({{"cloud_status"}, false, no_daemon});
  cases.push_back({{"cloud_unlink"}, false, no_daemon});
  cases.push_back({{"cloud_link_this_mac", R"({"teamSlug":"t"})"},
                   false,
                   cloud_error("auth", "Signing in did not complete. Please try again.", "not signed in")});
  cases.push_back({{"cloud_open_web", R"({"path":"/"})"}, false, cloud_error("internal", kInternal, kNoBrowser)});
  std::set<std::string> names;
  for (const auto& c : cases) {
    const bool not_found = c.answer.is_string() && c.answer.get<std::string>().rfind("Command ", 0) == 0;
    if (!not_found) names.insert(c.call.cmd);
  }
  ASSERT_EQ(names.size(), 55u);

  // The update check asks a loopback server, which has nothing newer; the
  // support commands ask it too.
  FakeCloud update_server;
  update_server.script("GET", "/api/updates/linux/" + update_architecture() + "/" + kVersion,
                       {{.status = 204, .body = ""}});
  ScopedEnv origin("QUARLO_TEST_CLOUD_ORIGIN", update_server.origin());
  std::vector<IpcCall> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  auto answers = run_ipc_calls(calls, home.path(), {.stubs = {{"hostname", "#!/bin/sh\nprintf '  box-1\\n'\n"}, {"systemctl", "#!/bin/sh\nexit 1\n"}}});
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].ok, cases[i].ok) << answers[i].line;
    EXPECT_EQ(answers[i].value, cases[i].answer) << cases[i].call.cmd;
  }
  // The error records keep their declared order.
  for (const auto& a : answers) {
    const json detail = a.value.is_object() ? a.value.value("detail", json()) : json();
    if (a.value.is_object() && a.value.contains("status")) {
      EXPECT_NE(a.line.find(R"("error":{"kind":"internal","status":null,"message":")" + std::string(kInternal) +
                            R"(","fields":null,"detail":"cannot read ~/.quarlo/token: No such file or directory"})"),
                std::string::npos)
          << a.line;
    }
    if (detail == "not signed in") {
      EXPECT_NE(a.line.find(R"("error":{"kind":"auth","message":"Signing in did not complete. Please try again.",)"
                            R"("detail":"not signed in"})"),
                std::string::npos)
          << a.line;
    }
  }
}

}  // namespace
}  // namespace quarlo::test
