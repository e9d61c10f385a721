// The login-item, service, remote-access, update-page and policy commands
// in this process: the work each does over a recording `DesktopServices`,
// with a HOME of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_fakes.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/files.h"
#include "quarlo-desktop/src/lib/download_page.h"
#include "quarlo-desktop/src/lib/ipc/commands_login.h"
#include "quarlo-desktop/src/lib/ipc/commands_remote.h"
#include "quarlo-desktop/src/lib/ipc/commands_service.h"
#include "quarlo-desktop/src/lib/login_item.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using desktop::BridgeReply;
using desktop::DaemonStartOutcome;

constexpr const char* kRefused = "This computer did not allow that change.";
constexpr const char* kNotBuilt = "This part of Quarlo is not built yet.";

void expect_value(const BridgeReply& r, const std::string& json) {
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value_json, json);
}

void expect_error(const BridgeReply& r, std::string_view sentence) {
  EXPECT_FALSE(r.ok) << r.value_json;
  EXPECT_EQ(r.error, sentence);
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class LocalCommands : public testing::Test {
 protected:
  desktop::DesktopContext context(bool with_home = true) const {
    desktop::DesktopContext c;
    if (with_home) c.home = home_.path();
    c.data_dir = home_.data_dir();
    return c;
  }
  std::string entry() const { return desktop::login_item_path(home_.path()); }
  std::string data(const std::string& name) const { return home_.data_dir() + "/" + name; }

  TempHome home_;
  ScopedEnv no_config_home_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv no_appimage_{"APPIMAGE", std::nullopt};
  CallLog log_;
  RecordingServices services_{log_};
};

// ---- login item ----

TEST_F(LocalCommands, LoginItemWithoutAHomeIsNotSupported) {
  expect_value(desktop::launch_at_login_command(context(false)), R"({"supported":false,"enabled":false})");
  expect_error(desktop::set_launch_at_login_command(context(false), true), "Not available on this computer.");
  expect_error(desktop::set_launch_at_login_command(context(false), false), "Not available on this computer.");
}

TEST_F(LocalCommands, LoginItemStartsTheAppImageAndRefusesALineFeed) {
  EXPECT_EQ(entry(), home_.path() + "/.config/autostart/com.orvane.quarlo.desktop.login.desktop");
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "conf");
    EXPECT_EQ(desktop::login_item_path(home_.path()), entry()) << "a relative XDG_CONFIG_HOME is ignored";
    ScopedEnv absolute("XDG_CONFIG_HOME", "/elsewhere");
    EXPECT_EQ(desktop::login_item_path(home_.path()),
              "/elsewhere/autostart/com.orvane.quarlo.desktop.login.desktop");
  }
  auto own = desktop::login_item_program();
  ASSERT_TRUE(own);
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*own, std::string(buf, static_cast<std::size_t>(n)));

  {
    ScopedEnv appimage("APPIMAGE", "/home/u/Apps/Quarlo.AppImage");
    expect_value(desktop::set_launch_at_login_command(context(), true), "null");
    EXPECT_NE(file_text(entry()).find("\nExec=\"/home/u/Apps/Quarlo.AppImage\"\n"), std::string::npos)
        << file_text(entry());
  }
  ASSERT_EQ(::unlink(entry().c_str()), 0);
  ScopedEnv broken("APPIMAGE", "/tmp/a\nb");
  expect_error(desktop::set_launch_at_login_command(context(), true), kRefused);
  EXPECT_FALSE(exists(entry()));
  EXPECT_FALSE(desktop::autostart_exec_value("/tmp/a\tb"));
  EXPECT_FALSE(desktop::autostart_exec_value(std::string("/tmp/a\x7f", 7)));
}

TEST_F(LocalCommands, AnExistingLoginItemIsRewrittenAtStartAndNoneIsMade) {
  desktop::refresh_login_item(home_.path());
  EXPECT_FALSE(exists(entry())) << "made without one";
  desktop::refresh_login_item(std::nullopt);

  put_file(entry(), "[Desktop Entry]\nExec=/opt/old/quarlo-desktop\n", 0644);
  desktop::refresh_login_item(home_.path());
  auto program = desktop::login_item_program();
  ASSERT_TRUE(program);
  EXPECT_EQ(file_text(entry()), *desktop::login_item_text(*program));

  // One that cannot be rewritten stays as it is, and nothing fails.
  ASSERT_EQ(::unlink(entry().c_str()), 0);
  ASSERT_TRUE(make_dirs(entry(), 0700));
  desktop::refresh_login_item(home_.path());
  struct stat st{};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  expect_value(desktop::launch_at_login_command(context()), R"({"supported":true,"enabled":false})");
  expect_error(desktop::set_launch_at_login_command(context(), false), kRefused);
}

// ---- service, daemon and terminal ----

TEST_F(LocalCommands, AdminEndpointAndServiceInfo) {
  services_.port = 40000;
  expect_value(desktop::admin_endpoint_command(services_), R"({"host":"127.0.0.1","port":40000})");

  services_.manager_available = true;
  expect_value(desktop::service_info_command(services_),
               R"({"platform":"linux","manager":"systemd","installed":false,"label":null,"supported":true})");
  services_.service_label = std::optional<std::string>("quarlo.service");
  const std::string installed = R"({"platform":"linux","manager":"systemd","installed":true,"label":"quarlo.service",)";
  expect_value(desktop::service_info_command(services_), installed + R"("supported":true})");
  services_.manager_available = false;
  expect_value(desktop::service_info_command(services_), installed + R"("supported":false})");
  services_.service_label = fail(std::string(kNotBuilt));
  expect_error(desktop::service_info_command(services_), kNotBuilt);
}

TEST_F(LocalCommands, ServiceStartAndStopPassTheManagersAnswerOn) {
  expect_value(desktop::service_start_command(services_), "null");
  expect_value(desktop::service_stop_command(services_), "null");
  services_.kickstart_answer = fail(std::string("That did not work. Please try again."));
  services_.bootout_answer = fail(std::string("That did not work. Please try again."));
  expect_error(desktop::service_start_command(services_), "That did not work. Please try again.");
  expect_error(desktop::service_stop_command(services_), "That did not work. Please try again.");
  EXPECT_EQ(log_.calls(), (std::vector<std::string>{"kickstart_service_unit", "bootout_service_unit",
                                                    "kickstart_service_unit", "bootout_service_unit"}));
}

TEST_F(LocalCommands, DaemonRestartStartsTheInProcessDaemonAgainOrRestartsTheService) {
  using Kind = DaemonStartOutcome::Kind;
  struct Row {
    Kind kind;
    bool ok;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {Kind::kStarted, true, "null"},
      {Kind::kPolicyRefused, false, std::string(desktop::kRestartPolicyRefused)},
      {Kind::kDeferred, false, std::string(desktop::kRestartFailed)},
      {Kind::kFailed, false, std::string(desktop::kRestartFailed)},
  };
  for (const auto& row : rows) {
    CallLog log;
    RecordingServices services(log);
    services.bundled_running = true;
    services.start_outcome = {row.kind, row.kind == Kind::kPolicyRefused ? "bad_signature" : ""};
    services.service_label = std::optional<std::string>("quarlo.service");
    auto r = desktop::daemon_restart_command(services);
    EXPECT_EQ(r.ok, row.ok) << desktop::bundled_start_text(services.start_outcome);
    EXPECT_EQ(r.ok ? r.value_json : r.error, row.answer);
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"stop_bundled_server", "start_bundled"}));
  }
  // No daemon in this process: the service's, when there is one.
  expect_error(desktop::daemon_restart_command(services_), desktop::kServiceNotInstalled);
  EXPECT_EQ(log_.calls(), std::vector<std::string>{"stop_bundled_server"});
  services_.service_label = std::optional<std::string>("quarlo.service");
  expect_value(desktop::daemon_restart_command(services_), "null");
  services_.restart_answer = fail(std::string("That did not work. Please try again."));
  expect_error(desktop::daemon_restart_command(services_), "That did not work. Please try again.");
  EXPECT_EQ(log_.starting_with("restart_service_unit").size(), 2u);
  EXPECT_TRUE(log_.starting_with("start_bundled").empty());
}

TEST_F(LocalCommands, AttachSessionPassesItsArgumentsAndTheOutcome) {
  for (const char* outcome : {"opened", "focused", "alreadyOpen"}) {
    services_.terminal_answer = std::string(outcome);
    expect_value(desktop::attach_session_command(services_, "s1", std::nullopt, false),
                 std::string("\"") + outcome + "\"");
  }
  services_.terminal_answer = fail(std::string("That session is no longer running."));
  expect_error(desktop::attach_session_command(services_, "s-2", std::string("my shell"), true),
               "That session is no longer running.");
  EXPECT_EQ(log_.starting_with("open_session_terminal"),
            (std::vector<std::string>{"open_session_terminal s1 -", "open_session_terminal s1 -",
                                      "open_session_terminal s1 -", "open_session_terminal s-2 my shell force"}));
}

// ---- remote access ----

TEST_F(LocalCommands, TunnelStatusFollowsTheLinkTheSwitchAndTheRelay) {
  expect_value(desktop::tunnel_status_command(services_),
               R"({"available":false,"enabled":false,"running":false,"cloudLinked":false,"linkInvalid":false})");
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://x.example","token":"t"})"));
  services_.wanted = true;
  services_.relay_dropped = true;
  services_.relay_running = true;  // not asked once the link is refused
  const auto asked = log_.starting_with("remote_access_running").size();
  expect_value(desktop::tunnel_status_command(services_),
               R"({"available":true,"enabled":true,"running":false,"cloudLinked":true,"linkInvalid":true})");
  EXPECT_EQ(log_.starting_with("remote_access_running").size(), asked);
  services_.relay_dropped = false;
  expect_value(desktop::tunnel_status_command(services_),
               R"({"available":true,"enabled":true,"running":true,"cloudLinked":true,"linkInvalid":false})");
}

TEST_F(LocalCommands, TunnelSetOnWhoseStartFailsTurnsTheSwitchOffInAllThreePlaces) {
  constexpr const char* kSignIn =
      "Remote access goes through Quarlo. Sign in and link this computer to use it — until then, phones connect on "
      "the same network.";
  services_.remote_start_answer = fail(std::string(kSignIn));
  bool on_while_starting = false;
  services_.on_call = [&](const std::string& call) {
    if (call == "start_remote_access")
      on_while_starting = file_text(data("config.json")).find("\"remote\": true") != std::string::npos &&
                          file_text(data("desktop-tunnel.enabled")) == "1";
  };
  expect_error(desktop::tunnel_set_command(services_, context(), true), kSignIn);
  EXPECT_TRUE(on_while_starting) << "saved on before the start";
  auto config = json::parse_strict(file_text(data("config.json")));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["remote"], false);
  EXPECT_EQ(file_text(data("desktop-remote.migrated")), "1");
  EXPECT_FALSE(exists(data("desktop-tunnel.enabled")));
  EXPECT_EQ(log_.calls(),
            (std::vector<std::string>{"clear_failed_claim_time", "start_remote_access", "write_remote_status"}))
      << "the claim time is cleared first, and no status is computed";
}

TEST_F(LocalCommands, TunnelSetOnThatStartsWritesTheStatusAndReplies) {
  put_file(data("config.json"), R"({"port": 40000})");
  services_.remote_start_answer = {};
  services_.wanted = true;
  expect_value(desktop::tunnel_set_command(services_, context(), true),
               R"({"available":false,"enabled":true,"running":true,"cloudLinked":false,"linkInvalid":false})");
  auto config = json::parse_strict(file_text(data("config.json")));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["remote"], true);
  EXPECT_EQ((*config)["port"], 40000) << "the other keys stay";
  EXPECT_EQ(file_text(data("desktop-tunnel.enabled")), "1");
  EXPECT_EQ(log_.starting_with("write_remote_status").size(), 1u);
}

TEST_F(LocalCommands, TunnelSetOffStopsTheRelayAndEmptiesItsLogOnlyWhenOneRan) {
  services_.cloudflared_log = data("cloudflared.log");
  put_file(data("cloudflared.log"), "old relay lines\n");
  put_file(data("desktop-tunnel.enabled"), "1");
  expect_value(desktop::tunnel_set_command(services_, context(), false),
               R"({"available":false,"enabled":false,"running":false,"cloudLinked":false,"linkInvalid":false})");
  EXPECT_EQ(file_text(data("cloudflared.log")), "old relay lines\n") << "no relay ran";
  EXPECT_FALSE(exists(data("desktop-tunnel.enabled")));

  services_.relay_running = true;
  expect_value(desktop::tunnel_set_command(services_, context(), false),
               R"({"available":false,"enabled":false,"running":false,"cloudLinked":false,"linkInvalid":false})");
  EXPECT_EQ(file_text(data("cloudflared.log")), "");
  EXPECT_EQ(log_.starting_with("stop_remote_access").size(), 2u);
  EXPECT_TRUE(log_.starting_with("start_remote_access").empty());
}

TEST_F(LocalCommands, ADamagedSettingsFileStartsNothing) {
  put_file(data("config.json"), "{");
  expect_error(desktop::tunnel_set_command(services_, context(), true), desktop::kRemoteNotSaved);
  EXPECT_TRUE(log_.starting_with("start_remote_access").empty());
  EXPECT_TRUE(log_.starting_with("write_remote_status").empty());
  expect_error(desktop::tunnel_set_command(services_, context(), false), desktop::kRemoteNotSaved);
  EXPECT_EQ(log_.starting_with("write_remote_status").size(), 1u) << "switching off still brings the status up to date";
  EXPECT_EQ(file_text(data("config.json")), "{");
}

// ---- cloud, update page, policy ----

TEST_F(LocalCommands, CloudConfiguredAndPolicyRefusal) {
  expect_value(desktop::cloud_configured_command(), "true");
  expect_value(desktop::policy_refusal_command(services_), "null");
  services_.refusal_reason = "bad_signature";
  expect_value(desktop::policy_refusal_command(services_), R"({"reason":"bad_signature"})");
}

TEST_F(LocalCommands, TheDownloadPageOpensOnlyAnHttpsAddress) {
  TempDir stubs;
  const std::string opened = stubs.file("opened");
  auto opener = [&](int status) {
    put_file(stubs.file("xdg-open"),
             "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> " + opened + "\nexit " + std::to_string(status) + "\n",
             0700);
  };
  ScopedEnv path("PATH", stubs.path() + ":/usr/bin:/bin");
  opener(0);
  desktop::remember_download_page("https://quarlo.test/download");
  expect_value(desktop::update_download_open_command(), "null");
  EXPECT_EQ(file_text(opened), "1|https://quarlo.test/download\n");
  for (const char* address : {"http://quarlo.test/d", "file:///etc/passwd", "https://"}) {
    desktop::remember_download_page(address);
    expect_error(desktop::update_download_open_command(), desktop::kDownloadNotOpened);
  }
  EXPECT_EQ(file_text(opened), "1|https://quarlo.test/download\n") << "nothing else reached the opener";
  opener(1);
  desktop::remember_download_page("https://quarlo.test/download");
  expect_error(desktop::update_download_open_command(), desktop::kDownloadNotOpened);
}

}  // namespace
}  // namespace quarlo::test
