// The setup sequence in the real program, with its built-in services,
// under an X server of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "desktop_harness.h"
#include "lib/files.h"
#include "lib/version.h"
#include "support/http_client.h"
#include "tunnel_process.h"

namespace quarlo::test {
namespace {

class ShellSetup : public testing::Test {
 protected:
  void SetUp() override {
    if (!desk_.ok()) GTEST_SKIP() << desk_.why();
  }
  std::string data_file(const std::string& name) const { return desk_.home() + "/.quarlo/" + name; }
  bool exists(const std::string& name) const { return ::access(data_file(name).c_str(), F_OK) == 0; }
  std::string lifecycle_log() const {
    return file_text(desk_.home() + "/.local/state/com.orvane.quarlo.desktop/lifecycle.log");
  }
  bool has_line(const std::string& line) const { return ("\n" + lifecycle_log()).find("\n" + line + "\n") != std::string::npos; }

  // The events the program wrote so far, one JSON object each.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    // Before the first event there is no file at all.
    if (::access(events_.file("events.jsonl").c_str(), F_OK) != 0) return out;
    std::istringstream in(file_text(events_.file("events.jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      out.push_back(j);
    }
    return out;
  }

  std::string login_item() const {
    return desk_.home() + "/.config/autostart/com.orvane.quarlo.desktop.login.desktop";
  }

  DesktopDesk desk_;
  TempDir events_;
};

TEST_F(ShellSetup, ComesUpCleansUpAndLinksTheToolWithTheBuiltInServices) {
  // A quick tunnel of ours to the daemon's port, named by a stale preview
  // pid file too: it runs in no service unit, so it is stopped.
  TunnelProcess tunnel({.args = {"tunnel", "--url", "http://localhost:38787"}});
  ASSERT_TRUE(tunnel.started());
  put_file(data_file("cloudflared-quick.yml"), "url: http://localhost:38787\n");
  put_file(data_file("cloudflared-preview.pid"), std::to_string(tunnel.pid()) + "\n");
  put_file(data_file("cloudflared-preview.port"), "5173\n");

  DesktopProcess app(desk_, {.env = {{"QUARLO_TEST_DESKTOP_EVENTS", events_.file("events.jsonl")}}});
  ASSERT_TRUE(app.wait_window());
  // The window shows last: the clean-up is done by now.
  EXPECT_FALSE(exists("cloudflared-quick.yml"));
  EXPECT_FALSE(exists("cloudflared-preview.pid"));
  EXPECT_FALSE(exists("cloudflared-preview.port"));
  EXPECT_EQ(file_text(data_file("cloudflared-preview.log")), "");
  // The daemon runs in the program, on the desk's port: nothing is handed
  // over, and the unit (there is none) is left alone.
  EXPECT_EQ(lifecycle_log().find("service unit refresh skipped"), std::string::npos) << lifecycle_log();
  EXPECT_TRUE(wait_until([&] { return has_line("service unit refresh: none installed (or not ours)"); }))
      << lifecycle_log();
  // The shipped tool is linked into the home folder's `.local/bin` (a test
  // build never writes into /usr/local/bin).
  const std::string link = desk_.home() + "/.local/bin/quarlo";
  EXPECT_TRUE(wait_until([&] { return has_line("cli auto-installed at " + link); })) << lifecycle_log();
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec).string();
  EXPECT_TRUE(target.ends_with("/resources/quarlo")) << target;
  EXPECT_TRUE(wait_until([&] {
    try {
      return http_get(desk_.port(), "/health").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));

  // The polls' snapshots: the daemon stopped until it serves, then running.
  auto running = [&]() -> std::optional<nlohmann::json> {
    for (const auto& e : events())
      if (e["payload"].value("ok", false)) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return running().has_value(); }, std::chrono::seconds(60))) << app.errors();
  for (const auto& e : events()) EXPECT_EQ(e["event"], "status-update");
  const auto status = (*running())["payload"]["status"];
  EXPECT_EQ(status["running"], true) << status.dump();
  EXPECT_EQ(status["version"], kVersion) << status.dump();
  EXPECT_EQ(status["sessions"], 0) << status.dump();

  EXPECT_EQ(app.terminate(), 0) << app.errors();
  EXPECT_THROW(http_get(desk_.port(), "/health"), std::runtime_error) << "the port is free after the end";
  EXPECT_NE(::access(login_item().c_str(), F_OK), 0) << "a login item was made without one";
  EXPECT_EQ(tunnel.finish(), TunnelProcess::kStopped);
}

TEST_F(ShellSetup, ALoginItemForAnotherCopyNowStartsThisOne) {
  put_file(login_item(), "[Desktop Entry]\nType=Application\nExec=/opt/old/quarlo-desktop\n", 0644);
  DesktopProcess app(desk_);
  ASSERT_TRUE(app.wait_window()) << app.errors();
  auto program = canonical_path(desktop_bin());
  ASSERT_TRUE(program);
  EXPECT_EQ(file_text(login_item()),
            "[Desktop Entry]\nType=Application\nName=Quarlo\nComment=Start Quarlo when you log in\nExec=\"" +
                *program + "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST_F(ShellSetup, AWindowRestoredAboveTheScreenIsCentred) {
  put_file(desk_.home() + "/.config/com.orvane.quarlo.desktop/.window-state.json",
           R"({"width":1180,"height":760,"x":370,"y":-30,"maximized":false,"fullscreen":false,)"
           R"("visible":true,"decorated":true})");
  DesktopProcess app(desk_);
  auto win = app.wait_window();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->width, 1180);
  EXPECT_EQ(win->height, 760);
  EXPECT_EQ(win->x, 370);
  EXPECT_EQ(win->y, 220);
  // Once, among the lines of the setup's other steps.
  const std::string log = lifecycle_log();
  const std::string line = "restored window was off-screen — recentring\n";
  const auto at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace quarlo::test
