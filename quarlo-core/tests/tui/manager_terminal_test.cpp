// `quarlo` with no command, as a person meets it: the full-screen manager in
// a real terminal (a private tmux, 100×30) with a temporary HOME and the
// real daemon on a free loopback port; and the choice between the manager,
// the simple menu and the help, read byte for byte on a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "session_backend/end_all.h"
#include "support/daemon_process.h"
#include "support/fake_cloud.h"
#include "support/phone_daemon.h"
#include "support/qr_picture.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kOpenScreen = "\x1b[?1049h";

class ManagerTerminal : public testing::Test {
 protected:
  void TearDown() override { (void)end_all_sessions(); }

  Env env() const {
    return {{"HOME", home_dir_},
            {"PORT", std::to_string(port_)},
            {"TERM", "xterm-256color"},
            {"QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(cloud_port_)},
            {"QUARLO_INIT", "none"}};
  }

  // `quarlo` in window `name`, started once the settings before it were
  // read (the shell waits for a line first); then whether its screen came
  // with `shown`.
  bool open(const std::string& name, int cols = 100, int rows = 30,
            std::string_view shown = "○ Not running") {
    std::string line = "cd " + shell_single_quote(home_dir_) + " && echo gate && read go && env";
    for (const char* gone : {"NO_COLOR", "NO_TUI", "QUARLO_TOKEN", "QUARLO_SESSION_HOST_BIN"})
      line += std::string(" -u ") + gone;
    for (const auto& [k, v] : env()) line += " " + k + "=" + shell_single_quote(*v);
    line += " " + shell_single_quote(test::quarlo_bin()) + "; echo EXIT=$?; exec sleep 600";
    tmux_.open(name, line, cols, rows);
    if (!tmux_.wait_screen(name, "gate")) return false;
    auto s = tmux_.settings(name);
    if (!s) return false;
    before_ = *s;
    tmux_.keys(name, {"Enter"});
    return tmux_.wait_screen(name, shown, 20s);
  }

  // Quit gave the terminal back as it was found, with nothing of the
  // manager left on the main screen.
  void expect_given_back(const std::string& name) {
    ASSERT_TRUE(tmux_.wait_screen(name, "EXIT=0")) << tmux_.screen(name);
    EXPECT_EQ(tmux_.format(name, "#{alternate_on}"), "0");
    EXPECT_EQ(tmux_.format(name, "#{cursor_flag}"), "1");
    auto after = tmux_.settings(name);
    ASSERT_TRUE(after);
    EXPECT_TRUE(test::same_settings(before_, *after));
    const std::string screen = tmux_.screen(name);
    for (auto text : {"Quarlo", "Running", "Dashboard", "╭", "quit"})
      EXPECT_EQ(screen.find(text), std::string::npos) << text << "\n" << screen;
  }

  test::TempHome home_;
  std::string home_dir_ = home_.path();
  std::uint16_t port_ = test::free_loopback_port();
  std::uint16_t cloud_port_ = test::free_loopback_port();
  test::TmuxTerminal tmux_;
  termios before_{};
};

TEST_F(ManagerTerminal, FollowsTheDaemonAndKeepsSessionsListed) {
  ASSERT_TRUE(open("m")) << tmux_.screen("m");
  EXPECT_EQ(tmux_.format("m", "#{alternate_on}"), "1");
  EXPECT_EQ(tmux_.format("m", "#{cursor_flag}"), "0");

  test::DaemonProcess::Options o;
  o.pick_port = false;
  o.args = {"--port", std::to_string(port_)};
  auto daemon = std::make_unique<test::DaemonProcess>(home_.path(), o);
  EXPECT_TRUE(tmux_.wait_screen("m", "● Running", 20s)) << tmux_.screen("m");
  ASSERT_EQ(test::start_shell_session(port_, home_.path(), "s-kept").status / 100, 2);

  // To Sessions, two groups on.
  tmux_.keys("m", {"Tab", "Tab"});
  ASSERT_TRUE(tmux_.wait_screen("m", "› Sessions"));
  EXPECT_TRUE(tmux_.wait_screen("m", "s-kept")) << tmux_.screen("m");

  ASSERT_TRUE(daemon->stop(SIGTERM, 10s));
  EXPECT_TRUE(tmux_.wait_screen("m", "○ Not running", 20s)) << tmux_.screen("m");
  EXPECT_NE(tmux_.screen("m").find("s-kept"), std::string::npos) << tmux_.screen("m");

  tmux_.keys("m", {"q"});
  expect_given_back("m");
}

TEST_F(ManagerTerminal, KeysMoveFilterAndQuit) {
  ASSERT_TRUE(open("k")) << tmux_.screen("k");
  tmux_.keys("k", {"l"});
  ASSERT_TRUE(tmux_.wait_screen("k", "› Access"));
  tmux_.keys("k", {"BTab", "BTab"});
  ASSERT_TRUE(tmux_.wait_screen("k", "› Cloud"));
  tmux_.keys("k", {"Right", "Right"});
  ASSERT_TRUE(tmux_.wait_screen("k", "› Access"));
  tmux_.keys("k", {"/", "z", "z"});
  ASSERT_TRUE(tmux_.wait_screen("k", " Filter › zz▏")) << tmux_.screen("k");
  EXPECT_TRUE(tmux_.wait_screen("k", "Devices (0) · filter: zz"));
  tmux_.keys("k", {"Enter"});
  ASSERT_TRUE(test::wait_until([&] { return tmux_.screen("k").find("Filter ›") == std::string::npos; }));
  EXPECT_NE(tmux_.screen("k").find("Devices (0) · filter: zz"), std::string::npos);
  // The first Esc clears the filter, the second quits.
  tmux_.keys("k", {"Escape"});
  ASSERT_TRUE(test::wait_until([&] { return tmux_.screen("k").find("filter:") == std::string::npos; }))
      << tmux_.screen("k");
  EXPECT_EQ(tmux_.format("k", "#{alternate_on}"), "1");
  tmux_.keys("k", {"Escape"});
  expect_given_back("k");
}

TEST_F(ManagerTerminal, CtrlCQuitsFromFilterEditing) {
  ASSERT_TRUE(open("c")) << tmux_.screen("c");
  tmux_.keys("c", {"Tab", "/", "a"});
  ASSERT_TRUE(tmux_.wait_screen("c", " Filter › a▏"));
  tmux_.keys("c", {"C-c"});
  expect_given_back("c");
}

TEST_F(ManagerTerminal, ATooSmallWindowAsksForRoomAndComesBack) {
  ASSERT_TRUE(open("s")) << tmux_.screen("s");
  // A resize wakes the wait at once; the limit is only for a hang on a
  // busy machine.
  tmux_.resize("s", 39, 30);
  EXPECT_TRUE(tmux_.wait_screen("s", "Make the window bigger")) << tmux_.screen("s");
  EXPECT_TRUE(tmux_.wait_screen("s", "(at least 40 × 12) — or press q to"));
  tmux_.resize("s", 100, 30);
  EXPECT_TRUE(tmux_.wait_screen("s", "○ Not running")) << tmux_.screen("s");
  EXPECT_EQ(tmux_.screen("s").find("Make the window bigger"), std::string::npos);
  tmux_.keys("s", {"q"});
  expect_given_back("s");
}

// The dialogs a device row opens, read from the help bar: the manager runs
// against a real daemon holding one paired phone, labelled "Kitchen".
TEST_F(ManagerTerminal, DeviceDialogsTakeOverTheHelpBar) {
  test::PhoneDaemon daemon({test::kHistoryReader});
  daemon.start();
  ASSERT_EQ(daemon.admin("PATCH", "/admin/devices/" + test::kHistoryReader.id,
                         R"({"name":"Kitchen"})")
                .status / 100,
            2);
  home_dir_ = daemon.home();
  port_ = daemon.daemon().port();
  ASSERT_TRUE(open("d", 100, 30, "● Running")) << tmux_.screen("d");

  const std::string access_bar = " Enter edit  p pair  r rename  b block  d remove";
  tmux_.keys("d", {"Tab"});
  ASSERT_TRUE(tmux_.wait_screen("d", "Kitchen")) << tmux_.screen("d");
  ASSERT_TRUE(tmux_.wait_screen("d", access_bar)) << tmux_.screen("d");
  const auto gone = [&](std::string_view text) {
    return test::wait_until([&] { return tmux_.screen("d").find(text) == std::string::npos; });
  };

  tmux_.keys("d", {"r"});
  EXPECT_TRUE(tmux_.wait_screen("d", " Enter save  Esc cancel")) << tmux_.screen("d");
  EXPECT_TRUE(tmux_.wait_screen("d", "Rename Kitchen"));
  EXPECT_TRUE(gone(access_bar)) << tmux_.screen("d");
  tmux_.keys("d", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("d", access_bar)) << tmux_.screen("d");
  EXPECT_TRUE(gone("Rename Kitchen")) << tmux_.screen("d");

  tmux_.keys("d", {"d"});
  EXPECT_TRUE(tmux_.wait_screen("d", " y yes  n no")) << tmux_.screen("d");
  EXPECT_TRUE(tmux_.wait_screen("d", "Remove Kitchen?"));
  tmux_.keys("d", {"n"});
  EXPECT_TRUE(tmux_.wait_screen("d", access_bar)) << tmux_.screen("d");
  EXPECT_TRUE(gone("Remove Kitchen?")) << tmux_.screen("d");

  tmux_.keys("d", {"o"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ↑↓ choose  Enter save  Esc cancel")) << tmux_.screen("d");
  tmux_.keys("d", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("d", access_bar)) << tmux_.screen("d");

  tmux_.keys("d", {"q"});
  expect_given_back("d");
}

// ---- actions, run in the terminal ----------------------------------------------------

// The manager at 120×40 on a real daemon holding the phone "Kitchen".
class ManagerActionsTerminal : public ManagerTerminal {
 protected:
  void SetUp() override {
    daemon_.start();
    ASSERT_EQ(daemon_.admin("PATCH", "/admin/devices/" + test::kHistoryReader.id,
                            R"({"name":"Kitchen"})")
                  .status / 100,
              2);
    home_dir_ = daemon_.home();
    port_ = daemon_.daemon().port();
  }
  bool open_here(const std::string& name) { return open(name, 120, 40, "● Running"); }
  bool gone(const std::string& name, std::string_view text) {
    return test::wait_until([&] { return tmux_.screen(name).find(text) == std::string::npos; });
  }

  test::PhoneDaemon daemon_{{test::kHistoryReader}};
};

TEST_F(ManagerActionsTerminal, MenuEntriesRunInALogAndTheLevelChooserFilters) {
  ASSERT_TRUE(open_here("m")) << tmux_.screen("m");
  tmux_.keys("m", {"BTab", "BTab"});
  ASSERT_TRUE(tmux_.wait_screen("m", "› Support")) << tmux_.screen("m");
  ASSERT_TRUE(tmux_.wait_screen("m", "Check this computer"));
  tmux_.keys("m", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("m", " Check this computer ")) << tmux_.screen("m");
  ASSERT_TRUE(test::wait_until([&] {
    const std::string screen = tmux_.screen("m");
    return (screen.find("Working…") != std::string::npos &&
            screen.find(" ↑↓ scroll  Esc stop") != std::string::npos) ||
           screen.find(" ✓ Done ") != std::string::npos ||
           screen.find(" ✗ Did not finish ") != std::string::npos;
  })) << tmux_.screen("m");
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string screen = tmux_.screen("m");
        return screen.find(" ✓ Done ") != std::string::npos ||
               screen.find(" ✗ Did not finish ") != std::string::npos;
      },
      60s))
      << tmux_.screen("m");
  EXPECT_TRUE(tmux_.wait_screen("m", " ↑↓ scroll  Enter close")) << tmux_.screen("m");
  tmux_.keys("m", {"Enter"});
  ASSERT_TRUE(gone("m", " ↑↓ scroll  Enter close")) << tmux_.screen("m");

  tmux_.keys("m", {"BTab", "BTab"});
  ASSERT_TRUE(tmux_.wait_screen("m", "› Logs")) << tmux_.screen("m");
  tmux_.keys("m", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("m", " View logs ")) << tmux_.screen("m");
  tmux_.keys("m", {"l"});
  ASSERT_TRUE(tmux_.wait_screen("m", " Filter by level ")) << tmux_.screen("m");
  for (auto text : {"All levels (", "Errors (", "Warnings (", "Info ("})
    EXPECT_TRUE(tmux_.wait_screen("m", text)) << text << "\n" << tmux_.screen("m");
  tmux_.keys("m", {"Down", "Enter"});
  EXPECT_TRUE(tmux_.wait_screen("m", "View logs · Errors")) << tmux_.screen("m");
  tmux_.keys("m", {"Enter"});
  ASSERT_TRUE(gone("m", "View logs · Errors")) << tmux_.screen("m");
  tmux_.keys("m", {"q"});
  expect_given_back("m");
}

TEST_F(ManagerActionsTerminal, ASessionStartedOpenedLeftAndEnded) {
  ASSERT_TRUE(open_here("s")) << tmux_.screen("s");
  tmux_.keys("s", {"Tab", "Tab"});
  ASSERT_TRUE(tmux_.wait_screen("s", "› Sessions")) << tmux_.screen("s");
  tmux_.keys("s", {"n"});
  ASSERT_TRUE(tmux_.wait_screen("s", " Enter ")) << tmux_.screen("s");
  tmux_.keys("s", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("s", "older")) << tmux_.screen("s");
  tmux_.keys("s", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("s", " ✓ Started ", 20s)) << tmux_.screen("s");
  EXPECT_TRUE(tmux_.wait_screen("s", " — press Enter on it to open it.")) << tmux_.screen("s");
  auto live = test::wait_until([&] { return tmux_.screen("s").find("cli-") != std::string::npos; });
  ASSERT_TRUE(live) << tmux_.screen("s");
  const std::string screen = tmux_.screen("s");
  const std::string id = screen.substr(screen.find("cli-"), 10);
  ASSERT_TRUE(test::wait_until([&] {
    const std::string now = tmux_.screen("s");
    return now.find(id) != now.rfind(id);  // in the status and as a row
  })) << tmux_.screen("s");

  // Enter opens the session's shell on this terminal.
  tmux_.keys("s", {"Enter"});
  ASSERT_TRUE(tmux_.wait_format("s", "#{alternate_on}", "0")) << tmux_.screen("s");
  // The shell's prompt first: what is typed before it may go to the
  // terminal's own line editing.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string now = tmux_.screen("s");
        return now.find("$\n") != std::string::npos || now.find("#\n") != std::string::npos;
      },
      20s))
      << tmux_.screen("s");
  tmux_.keys("s", {"echo $((40+2))"}, true);
  tmux_.keys("s", {"Enter"});
  EXPECT_TRUE(tmux_.wait_screen("s", "\n42", 20s)) << tmux_.screen("s");

  tmux_.keys("s", {"C-\\", "C-\\"});
  ASSERT_TRUE(tmux_.wait_screen("s", " ✓ Left the session — it is still running.", 20s))
      << tmux_.screen("s");
  EXPECT_EQ(tmux_.format("s", "#{alternate_on}"), "1");
  EXPECT_EQ(tmux_.format("s", "#{cursor_flag}"), "0");
  EXPECT_TRUE(tmux_.wait_screen("s", id)) << tmux_.screen("s");

  tmux_.keys("s", {"d"});
  ASSERT_TRUE(tmux_.wait_screen("s", " y yes  n no")) << tmux_.screen("s");
  tmux_.keys("s", {"y"});
  EXPECT_TRUE(tmux_.wait_screen("s", " ✓ Ended.", 20s)) << tmux_.screen("s");
  tmux_.keys("s", {"q"});
  expect_given_back("s");
}

TEST_F(ManagerActionsTerminal, DeviceActionsLeaveTheirStatus) {
  ASSERT_TRUE(open_here("d")) << tmux_.screen("d");
  tmux_.keys("d", {"Tab"});
  ASSERT_TRUE(tmux_.wait_screen("d", "Kitchen")) << tmux_.screen("d");

  tmux_.keys("d", {"r"});
  ASSERT_TRUE(tmux_.wait_screen("d", "Rename Kitchen")) << tmux_.screen("d");
  tmux_.keys("d", std::vector<std::string>(7, "BSpace"));
  tmux_.keys("d", {"  Kitchen  "}, true);
  tmux_.keys("d", {"Enter"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ✓ Renamed to “Kitchen”.")) << tmux_.screen("d");

  tmux_.keys("d", {"o"});
  ASSERT_TRUE(tmux_.wait_screen("d", " ↑↓ choose  Enter save  Esc cancel")) << tmux_.screen("d");
  tmux_.keys("d", {"Down", "Enter"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ✓ Access set to operate.")) << tmux_.screen("d");

  tmux_.keys("d", {"b"});
  EXPECT_TRUE(tmux_.wait_screen("d", "Block Kitchen? It is disconnected until you unblock it."))
      << tmux_.screen("d");
  tmux_.keys("d", {"y"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ✓ Blocked. It is disconnected now.")) << tmux_.screen("d");
  tmux_.keys("d", {"b"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ✓ Unblocked. It can connect again.")) << tmux_.screen("d");

  tmux_.keys("d", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("d", " Kitchen — permissions ")) << tmux_.screen("d");
  tmux_.keys("d", {"Down", "Space"});
  EXPECT_TRUE(tmux_.wait_screen(
      "d", " ✗ Only full access can do this — change the access level first."))
      << tmux_.screen("d");

  tmux_.keys("d", {"Escape"});
  ASSERT_TRUE(gone("d", "Kitchen — permissions")) << tmux_.screen("d");
  tmux_.keys("d", {"d"});
  ASSERT_TRUE(tmux_.wait_screen("d", "Remove Kitchen?")) << tmux_.screen("d");
  tmux_.keys("d", {"y"});
  EXPECT_TRUE(tmux_.wait_screen("d", " ✓ Removed. To use it again, pair it.")) << tmux_.screen("d");
  EXPECT_TRUE(gone("d", "Kitchen")) << tmux_.screen("d");
  tmux_.keys("d", {"q"});
  expect_given_back("d");
}

TEST_F(ManagerActionsTerminal, PairingOpensThePanelAndSaysWhenTheDaemonIsDown) {
  ASSERT_TRUE(open_here("p")) << tmux_.screen("p");
  tmux_.keys("p", {"Tab"});
  ASSERT_TRUE(tmux_.wait_screen("p", "Kitchen")) << tmux_.screen("p");
  tmux_.keys("p", {"p"});
  ASSERT_TRUE(tmux_.wait_screen("p", "Pair a phone")) << tmux_.screen("p");
  tmux_.keys("p", {"Escape"});
  ASSERT_TRUE(gone("p", "Pair a phone")) << tmux_.screen("p");
  tmux_.keys("p", {"c"});
  EXPECT_TRUE(tmux_.wait_screen("p", "Reconnect Kitchen")) << tmux_.screen("p");
  tmux_.keys("p", {"Escape"});
  ASSERT_TRUE(gone("p", "Reconnect Kitchen")) << tmux_.screen("p");

  ASSERT_TRUE(daemon_.daemon().stop(SIGTERM, 10s));
  ASSERT_TRUE(tmux_.wait_screen("p", "○ Not running", 5s)) << tmux_.screen("p");
  tmux_.keys("p", {"p"});
  EXPECT_TRUE(tmux_.wait_screen("p", " ✗ not running on this computer. Open the quarlo app."))
      << tmux_.screen("p");
  tmux_.keys("p", {"q"});
  expect_given_back("p");
}

// The word after `label` on the screen ("Code abc" -> "abc").
std::string word_after(const std::string& screen, std::string_view label) {
  const auto at = screen.find(label);
  if (at == std::string::npos) return {};
  const auto from = at + label.size();
  return screen.substr(from, screen.find_first_of(" \n", from) - from);
}

// The pairing panel on a real daemon with no phone yet: what it shows is
// what a phone needs, read as a camera reads it, and a phone that
// registers with its code closes it.
TEST_F(ManagerTerminal, PairingPanelPairsAPhoneAndClosesItself) {
  test::PhoneDaemon daemon({});
  daemon.start();
  home_dir_ = daemon.home();
  port_ = daemon.daemon().port();
  ASSERT_TRUE(open("p", 120, 40, "● Running")) << tmux_.screen("p");
  const auto gone = [&](std::string_view text, std::chrono::milliseconds limit = 10s) {
    return test::wait_until([&] { return tmux_.screen("p").find(text) == std::string::npos; },
                            limit);
  };

  tmux_.keys("p", {"p"});
  ASSERT_TRUE(tmux_.wait_screen("p", "Pair a phone")) << tmux_.screen("p");
  EXPECT_TRUE(tmux_.wait_screen("p", "works once, for 14:5")) << tmux_.screen("p");
  const std::string screen = tmux_.screen("p");
  const std::string code = word_after(screen, "Code ");
  ASSERT_FALSE(code.empty()) << screen;
  const std::string url = "ws://" + word_after(screen, "ws://");
  EXPECT_NE(url.find(":" + std::to_string(port_) + "/"), std::string::npos) << screen;

  // The daemon's own payload, for a code of its own; the drawing holds
  // the same with the panel's code.
  auto asked = daemon.admin("POST", "/admin/devices/pair", "{}");
  ASSERT_EQ(asked.status, 201) << asked.body;
  json::Json want = json::Json::parse(asked.body).at("qr");
  EXPECT_EQ(want.at("url").get<std::string>(), url);
  want["pair"] = code;
  auto cells = test::read_screen_qr(tmux_.screen_styled("p"));
  ASSERT_TRUE(cells) << tmux_.screen_styled("p");
  auto read = test::zbar_read(test::qr_picture(*cells));
  ASSERT_TRUE(read) << tmux_.screen("p");
  EXPECT_EQ(json::Json::parse(*read), want) << *read;

  auto phone = test::run_process(
      {"/usr/bin/python3", "-c",
       "import sys, phone\n"
       "r = phone.Phone(int(sys.argv[1])).register(sys.argv[2], label='Kitchen')\n"
       "print(r.status, r.text)\n",
       std::to_string(port_), code},
      {{"PYTHONPATH", test::source_dir() + "/tests/e2e"}});
  ASSERT_EQ(phone.status, 0) << phone.err;
  EXPECT_TRUE(phone.out.starts_with("201 ")) << phone.out;
  // The manager looks at the devices every 2 seconds; the limit only
  // catches a manager that never notices, so a busy machine cannot fail it.
  EXPECT_TRUE(gone("Pair a phone", 20s)) << tmux_.screen("p");
  EXPECT_TRUE(tmux_.wait_screen("p", " ✓ Paired “Kitchen”.")) << tmux_.screen("p");
  EXPECT_TRUE(tmux_.wait_screen("p", "› Access")) << tmux_.screen("p");

  // Opened again from Access: `p` gives a new code, Esc closes.
  tmux_.keys("p", {"p"});
  ASSERT_TRUE(tmux_.wait_screen("p", "Pair a phone")) << tmux_.screen("p");
  ASSERT_TRUE(tmux_.wait_screen("p", "Code ")) << tmux_.screen("p");
  const std::string first = word_after(tmux_.screen("p"), "Code ");
  EXPECT_NE(first, code);
  tmux_.keys("p", {"p"});
  EXPECT_TRUE(test::wait_until([&] {
    const std::string now = word_after(tmux_.screen("p"), "Code ");
    return !now.empty() && now != first;
  })) << tmux_.screen("p");
  EXPECT_NE(tmux_.screen("p").find("Pair a phone"), std::string::npos) << tmux_.screen("p");
  tmux_.keys("p", {"Escape"});
  EXPECT_TRUE(gone("Pair a phone")) << tmux_.screen("p");
  EXPECT_TRUE(tmux_.wait_screen("p", "› Access")) << tmux_.screen("p");
  tmux_.keys("p", {"q"});
  expect_given_back("p");
}

// The key legend: any key closes it and does nothing else.
TEST_F(ManagerTerminal, TheKeyLegendClosesOnAnyKey) {
  ASSERT_TRUE(open("h")) << tmux_.screen("h");
  tmux_.keys("h", {"?"});
  ASSERT_TRUE(tmux_.wait_screen("h", " Keys ")) << tmux_.screen("h");
  EXPECT_TRUE(tmux_.wait_screen("h", " any key close")) << tmux_.screen("h");
  tmux_.keys("h", {"l"});
  ASSERT_TRUE(test::wait_until([&] { return tmux_.screen("h").find(" Keys ") == std::string::npos; }))
      << tmux_.screen("h");
  EXPECT_EQ(tmux_.screen("h").find("› Access"), std::string::npos) << tmux_.screen("h");
  tmux_.keys("h", {"l"});
  EXPECT_TRUE(tmux_.wait_screen("h", "› Access")) << tmux_.screen("h");
  tmux_.keys("h", {"q"});
  expect_given_back("h");
}

// With a cloud link stored, the dashboard's switch runs `quarlo remote on`
// in a log, and the refresh after it turns the entry around. The daemon and
// the manager's children reach only the fake cloud.
TEST_F(ManagerTerminal, RemoteAccessEntryRunsAndTurnsAround) {
  test::FakeCloud cloud;
  test::PhoneDaemon daemon({test::kHistoryReader});
  {
    test::ScopedEnv home("HOME", daemon.home());
    ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":")" + cloud.origin() + R"(","token":"t"})"));
  }
  test::DaemonProcess::Options o;
  o.env["QUARLO_TEST_CLOUD_ORIGIN"] = cloud.origin();
  daemon.start(o);
  home_dir_ = daemon.home();
  port_ = daemon.daemon().port();
  cloud_port_ = cloud.port();
  ASSERT_TRUE(open("r", 120, 40, "● Running")) << tmux_.screen("r");

  ASSERT_TRUE(tmux_.wait_screen("r", "Turn on remote access")) << tmux_.screen("r");
  tmux_.keys("r", {"Down", "Enter"});
  ASSERT_TRUE(tmux_.wait_screen("r", " Turn on remote access ")) << tmux_.screen("r");
  EXPECT_TRUE(tmux_.wait_screen("r", "Remote access is on.", 20s)) << tmux_.screen("r");
  ASSERT_TRUE(tmux_.wait_screen("r", " ✓ Done ", 20s)) << tmux_.screen("r");
  tmux_.keys("r", {"Enter"});
  EXPECT_TRUE(tmux_.wait_screen("r", "Turn off remote access")) << tmux_.screen("r");
  tmux_.keys("r", {"q"});
  expect_given_back("r");
}

// ---- which interface opens ---------------------------------------------------------

TEST(ManagerChoice, TheSimpleMenuForEachWayOfAskingElseTheManager) {
  test::TempHome home;
  test::ScopedEnv port("PORT", std::to_string(test::free_loopback_port()));
  test::ScopedEnv term("TERM", "xterm-256color");
  test::ScopedEnv no_tui("NO_TUI", std::nullopt);
  test::ScopedEnv no_color("NO_COLOR", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string variable;
    std::optional<std::string> value;
  };
  const Case menus[] = {{{}, "NO_TUI", ""}, {{}, "NO_COLOR", ""}, {{}, "TERM", "dumb"},
                        {{"--no-tui"}, "TERM", "xterm-256color"}};
  for (const auto& c : menus) {
    test::ScopedEnv set(c.variable, c.value);
    std::vector<std::string> argv = {test::quarlo_bin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::PtyProcess p(argv, 100, 30);
    EXPECT_TRUE(p.wait_drawn("What do you want to do?")) << c.variable << p.drawn();
    p.type("\x1b");
    EXPECT_EQ(p.wait_exit(), 0) << c.variable;
    EXPECT_EQ(p.drawn().find(kOpenScreen), std::string::npos) << c.variable;
  }

  test::PtyProcess manager({test::quarlo_bin()}, 100, 30);
  EXPECT_TRUE(manager.wait_drawn(kOpenScreen));
  EXPECT_TRUE(manager.wait_drawn("Not running"));
  manager.type("q");
  EXPECT_EQ(manager.wait_exit(), 0);
  EXPECT_EQ(manager.err(), "");
  EXPECT_NE(manager.drawn().find("\x1b[?1049l\x1b[?25h"), std::string::npos);

  // Without a terminal on both sides: the help.
  auto help = test::run_quarlo({"--help"});
  auto piped = test::run_process(
      {"/bin/sh", "-c", "\"$0\" </dev/null | cat", test::quarlo_bin()}, {});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, help.out);
}

}  // namespace
}  // namespace quarlo::cli
