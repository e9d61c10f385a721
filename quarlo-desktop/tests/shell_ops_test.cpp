// Routing of the page's calls of the shell's operations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarlo-desktop/src/lib/shell_ops.h"

namespace quarlo::desktop {
namespace {

const CallOrigin kMain{"main", "quarlo://app/"};

std::variant<ShellCall, BridgeReply> route(std::string_view op, std::string_view args,
                                           const CallOrigin& origin = kMain) {
  static const AppContext context = build_app_context();
  return route_shell_call(context.permissions, origin, op, args);
}

std::string refusal(const std::variant<ShellCall, BridgeReply>& r) {
  auto* reply = std::get_if<BridgeReply>(&r);
  if (!reply) return "(a call)";
  return reply->ok ? "(a value)" : reply->error;
}

TEST(ShellOpsRouting, GrantedOperationsBecomeCalls) {
  auto url = route("open_url", R"({"url":"mailto:help@quarlo.test"})");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(url)) << refusal(url);
  EXPECT_EQ(std::get<ShellCall>(url).op, ShellOp::kOpenUrl);
  EXPECT_EQ(std::get<ShellCall>(url).target, "mailto:help@quarlo.test");

  auto folder = route("pick_folder", R"({"title":"Where?"})");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(folder));
  EXPECT_EQ(std::get<ShellCall>(folder).op, ShellOp::kPickFolder);
  EXPECT_EQ(std::get<ShellCall>(folder).title, "Where?");

  auto file = route("pick_file", R"({"title":null})");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(file));
  EXPECT_FALSE(std::get<ShellCall>(file).title);

  auto reveal = route("reveal_file", R"({"path":"/tmp/x"})");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(reveal));
  EXPECT_EQ(std::get<ShellCall>(reveal).target, "/tmp/x");

  EXPECT_TRUE(std::holds_alternative<ShellCall>(route("app_info", "null")));
  auto restart = route("restart", "{}");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(restart)) << refusal(restart);
  EXPECT_EQ(std::get<ShellCall>(restart).op, ShellOp::kRestart);

  auto install = route("update_install", R"({"rid":4294967295})");
  ASSERT_TRUE(std::holds_alternative<ShellCall>(install)) << refusal(install);
  EXPECT_EQ(std::get<ShellCall>(install).op, ShellOp::kUpdateInstall);
  EXPECT_EQ(std::get<ShellCall>(install).rid, 4294967295u);
}

TEST(ShellOpsRouting, EverythingElseIsNotAllowed) {
  const struct {
    std::string_view op, args;
    CallOrigin origin;
  } cases[] = {
      {"exit", "{}", kMain},
      {"open_url", R"({"url":"file:///etc/passwd"})", kMain},
      {"open_url", R"({"url":"ftp://quarlo.test"})", kMain},
      {"open_url", R"j({"url":"javascript:alert(1)"})j", kMain},
      {"message", R"({"text":"hi"})", kMain},
      {"confirm", "{}", kMain},
      {"save", "{}", kMain},
      {"App_info", "{}", kMain},
      {"app_info", "{}", {"other", "quarlo://app/"}},
      {"app_info", "{}", {"main", "https://quarlo.test/"}},
      {"open_url", R"({"url":"https://quarlo.test"})", {"main", "about:blank"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(route(c.op, c.args, c.origin)), "not allowed") << c.op;
}

TEST(ShellOpsRouting, BadArgumentsAnswerAtOnce) {
  for (std::string_view rid : {"{}", R"({"rid":-1})", R"({"rid":1.5})", R"({"rid":"1"})", R"({"rid":4294967296})"})
    EXPECT_EQ(refusal(route("update_install", rid)), "invalid args `rid` for shell operation `update_install`") << rid;
  EXPECT_EQ(refusal(route("open_url", "{}")), "invalid args `url` for shell operation `open_url`");
  EXPECT_EQ(refusal(route("open_url", R"({"url":5})")), "invalid args `url` for shell operation `open_url`");
  EXPECT_EQ(refusal(route("reveal_file", R"({"path":"relative/x"})")),
            "invalid args `path` for shell operation `reveal_file`");
  EXPECT_EQ(refusal(route("pick_file", R"({"title":7})")), "invalid args `title` for shell operation `pick_file`");
}

TEST(ShellOpsRouting, MessagesAndReplies) {
  auto shell = read_bridge_message(R"({"shell":"open_url","args":{"url":"tel:1"}})");
  EXPECT_EQ(shell.kind, BridgeMessage::Kind::kShell);
  EXPECT_EQ(shell.name, "open_url");
  EXPECT_EQ(nlohmann::json::parse(shell.args_json), nlohmann::json::parse(R"({"url":"tel:1"})"));
  auto cmd = read_bridge_message(R"({"cmd":"status_snapshot"})");
  EXPECT_EQ(cmd.kind, BridgeMessage::Kind::kCommand);
  EXPECT_EQ(cmd.args_json, "{}");
  for (std::string_view junk : {"", "[]", "\"shell\"", R"({"shell":5})", R"({"shell":"a","shell":"b"})"})
    EXPECT_EQ(read_bridge_message(junk).kind, BridgeMessage::Kind::kUnknown) << junk;

  EXPECT_EQ(reply_value("null").json(), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_error("say \"no\"").json(), R"({"ok":false,"error":"say \"no\""})");
  auto info = nlohmann::json::parse(app_info_json("WebKitGTK 2.50.6"));
  EXPECT_EQ(info["name"], "Quarlo");
  EXPECT_EQ(info["identifier"], "com.orvane.quarlo.desktop");
  EXPECT_EQ(info["shellVersion"], "WebKitGTK 2.50.6");
}

}  // namespace
}  // namespace quarlo::desktop
