// The simple menu and the choice of interface: the item rules and the
// choice in-process; the menu itself as a user meets it, `quarlo` in a
// real terminal (a private tmux) with a temporary HOME and, where sessions
// are needed, the real daemon on a free loopback port.
#include "menu/simple_menu.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "auth/pairing.h"
#include "foundation/cloud_link.h"
#include "foundation/secret_store.h"
#include "app/interface_choice.h"
#include "lib/spawn.h"
#include "lib/version.h"
#include "commands/logs_command.h"
#include "session_backend/end_all.h"
#include "session_backend/native.h"
#include "commands/session_commands.h"
#include "support/daemon_process.h"
#include "support/scripted_http_server.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

TEST(MenuItems, LinkAndStandaloneCopyDecide) {
  using M = MenuItem;
  const std::vector<M> base = {M::kShowStatus, M::kPairPhone, M::kNewSession, M::kAttachSession,
                               M::kQuitSession};
  auto with = [&](std::vector<M> rest) {
    auto all = base;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  EXPECT_EQ(menu_items(false, false), with({M::kSignIn, M::kViewLogs, M::kExit}));
  EXPECT_EQ(menu_items(true, false), with({M::kSignOut, M::kViewLogs, M::kExit}));
  EXPECT_EQ(menu_items(false, true), with({M::kSignIn, M::kViewLogs, M::kUninstall, M::kExit}));
  EXPECT_EQ(menu_items(true, true), with({M::kSignOut, M::kViewLogs, M::kUninstall, M::kExit}));
  std::vector<std::string> labels;
  for (M item : menu_items(true, true)) labels.emplace_back(menu_item_label(item));
  EXPECT_EQ(labels, (std::vector<std::string>{"Show status", "Pair phone", "New session",
                                              "Attach session", "Quit session", "Sign out",
                                              "View logs", "Uninstall", "Exit"}));
}

TEST(InterfaceChoice, TerminalsFlagsAndVariables) {
  struct Case {
    InterfaceAsked asked;
    Env vars;
    Interface want;
  };
  const InterfaceAsked plain{false, false, true};
  const Case cases[] = {
      {plain, {}, Interface::kFullScreen},
      {plain, {{"TERM", "xterm-256color"}}, Interface::kFullScreen},
      {plain, {{"TERM", ""}}, Interface::kFullScreen},
      {plain, {{"TERM", "dumb"}}, Interface::kSimpleMenu},
      {plain, {{"TERM", "Dumb"}}, Interface::kFullScreen},
      {plain, {{"NO_COLOR", "1"}}, Interface::kSimpleMenu},
      {plain, {{"NO_COLOR", ""}}, Interface::kSimpleMenu},
      {plain, {{"NO_TUI", ""}}, Interface::kSimpleMenu},
      {plain, {{"NO_TUI", "0"}}, Interface::kSimpleMenu},
      {{false, true, true}, {}, Interface::kSimpleMenu},
      {{true, false, true}, {}, Interface::kSimpleMenu},
      {{false, false, false}, {}, Interface::kHelp},
      {{true, false, false}, {}, Interface::kHelp},
      {{false, true, false}, {{"NO_COLOR", "1"}}, Interface::kHelp},
  };
  for (const auto& c : cases) {
    auto variable = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(name));
      return it == c.vars.end() ? std::nullopt : it->second;
    };
    EXPECT_EQ(choose_interface(c.asked, variable), c.want)
        << c.asked.menu_command << c.asked.no_tui << c.asked.terminals << " "
        << testing::PrintToString(c.vars);
  }
}

TEST(InterfaceChoice, WithoutATerminalTheHelp) {
  test::TempHome home;
  const Env env = {{"HOME", home.path()}, {"NO_COLOR", std::nullopt}, {"NO_TUI", std::nullopt}};
  auto help = test::run_quarlo({"--help"}, env);
  ASSERT_EQ(help.status, 0);
  // Output into a file; input from /dev/null; `menu` with neither.
  const std::string out = home.path() + "/out.txt";
  const std::string lines[] = {"\"$0\" > \"$1\"", "\"$0\" < /dev/null",
                               "\"$0\" menu > \"$1\" < /dev/null"};
  for (const auto& line : lines) {
    test::put_file(out, "");
    auto r = test::run_process({"/bin/sh", "-c", line, test::quarlo_bin(), out}, env);
    EXPECT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(r.err, "") << line;
    EXPECT_EQ(r.out + test::file_text(out), help.out) << line;
  }
}

// ---- the menu in a terminal -------------------------------------------------------

constexpr std::string_view kWhat = "? What do you want to do?";

class Menu : public testing::Test {
 protected:
  void TearDown() override { (void)end_all_sessions(); }

  void start_daemon(Env env = {}) {
    daemon_ = std::make_unique<test::DaemonProcess>(
        home_.path(), test::DaemonProcess::Options{.env = std::move(env)});
  }

  Env env() const {
    return {{"HOME", home_.path()},
            {"PORT", std::to_string(daemon_ ? daemon_->port() : closed_port_)},
            {"QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(closed_port_)},
            {"QUARLO_INIT", "none"}};
  }

  // `program <args>` in window `name`, in the home folder, then its status.
  void open(const std::string& name, const std::string& args, Env extra = {},
            const std::string& program = test::quarlo_bin()) {
    auto all = env();
    for (auto& [k, v] : extra) all[k] = v;
    std::string line = "cd " + shell_single_quote(home_.path()) + " && env";
    for (const char* gone : {"NO_COLOR", "NO_TUI", "QUARLO_TOKEN", "QUARLO_SESSION_HOST_BIN"})
      if (!all.count(gone)) line += std::string(" -u ") + gone;
    // env takes its removals before its settings.
    for (const auto& [k, v] : all)
      if (!v) line += " -u " + k;
    for (const auto& [k, v] : all)
      if (v) line += " " + k + "=" + shell_single_quote(*v);
    line += " " + shell_single_quote(program) + " " + args + "; echo status=$?; exec sleep 600";
    tmux_.open(name, line, 160, 60);
  }

  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // The n-th main list is showing, waiting for a key.
  bool wait_list(const std::string& name, std::size_t n) {
    bool ok = test::wait_until([&] {
      const std::string s = tmux_.history(name);
      const auto last = s.rfind(kWhat);
      return count(s, kWhat) >= n && last != std::string::npos &&
             s.compare(last + kWhat.size(), 1, "\n") == 0;
    });
    if (!ok) ADD_FAILURE() << "no list number " << n << ":\n" << tmux_.history(name);
    return ok;
  }

  void choose(const std::string& name, std::size_t index) {
    std::vector<std::string> keys(index, "Down");
    keys.push_back("Enter");
    tmux_.keys(name, keys);
  }

  // The item lines of the list that shows now.
  std::vector<std::string> items(const std::string& name) {
    const std::string s = tmux_.history(name);
    std::istringstream lines(s.substr(s.rfind(kWhat)));
    std::string line;
    std::vector<std::string> out;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.size() > 2)
      out.push_back(line.substr(line.starts_with("› ") ? std::string_view("› ").size() : 2));
    return out;
  }

  // `needle` shows at least `n` times.
  bool wait_count(const std::string& name, std::string_view needle, std::size_t n) {
    bool ok = test::wait_until([&] { return count(tmux_.history(name), needle) >= n; });
    if (!ok) ADD_FAILURE() << needle << " not " << n << " times:\n" << tmux_.history(name);
    return ok;
  }

  std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path).string();
  }

  test::TempHome home_;
  std::uint16_t closed_port_ = test::free_loopback_port();
  std::unique_ptr<test::DaemonProcess> daemon_;
  test::TmuxTerminal tmux_;
};

TEST_F(Menu, ItsItemsInOrderAndEscLeavesQuietly) {
  tmux_.open("fresh", "exec sleep 600");
  const auto fresh = tmux_.settings("fresh");
  ASSERT_TRUE(fresh);

  open("m", "menu");
  ASSERT_TRUE(wait_list("m", 1));
  const std::string header =
      "quarlo " + std::string(kVersion) + " — pick with the arrow keys and Enter; Esc to exit.";
  EXPECT_NE(tmux_.screen("m").find(header + "\n\n" + std::string(kWhat) + "\n"), std::string::npos)
      << tmux_.screen("m");
  EXPECT_EQ(items("m"), (std::vector<std::string>{"Show status", "Pair phone", "New session",
                                                  "Attach session", "Quit session", "Sign in",
                                                  "View logs", "Exit"}));
  tmux_.keys("m", {"Escape"});
  ASSERT_TRUE(tmux_.wait_screen("m", "status=0"));
  // Nothing between the header and the shell's own line but blank lines.
  const std::string s = tmux_.screen("m");
  const auto after = s.find(header) + header.size();
  EXPECT_EQ(s.substr(after, s.find("status=0") - after).find_first_not_of('\n'), std::string::npos)
      << s;
  auto now = tmux_.settings("m");
  ASSERT_TRUE(now);
  EXPECT_TRUE(test::same_settings(*now, *fresh));

  // A standalone copy offers Uninstall; a copy the app manages says so.
  const std::string standalone = test::place_quarlo_copy(home_.path() + "/pkg");
  test::put_file(home_.path() + "/pkg/.headless", "");
  open("h", "menu", {}, standalone);
  ASSERT_TRUE(wait_list("h", 1));
  EXPECT_EQ(items("h").size(), 9u);
  EXPECT_EQ(items("h").at(7), "Uninstall");
  EXPECT_EQ(tmux_.screen("h").find("The Quarlo app keeps it running"), std::string::npos);

  const std::string managed =
      test::place_quarlo_copy(home_.path() + "/Quarlo.app/Contents/Resources/resources");
  open("a", "menu", {}, managed);
  ASSERT_TRUE(wait_list("a", 1));
  EXPECT_NE(tmux_.screen("a").find(header +
                                   "\nThe Quarlo app keeps it running and up to date — keep the "
                                   "app open.\n\n"),
            std::string::npos)
      << tmux_.screen("a");
  EXPECT_EQ(items("a").size(), 8u);
}

TEST_F(Menu, WhatOpensOnATerminal) {
  struct Case {
    std::string args;
    Env extra;
    bool menu;
  };
  const Case cases[] = {
      {"", {{"NO_COLOR", "1"}}, true},
      {"", {{"NO_COLOR", ""}}, true},
      {"", {{"TERM", "dumb"}}, true},
      {"", {{"NO_TUI", ""}}, true},
      {"--no-tui", {}, true},
      {"menu", {}, true},
      {"", {}, false},
      {"", {{"TERM", std::nullopt}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "w" + std::to_string(n++);
    open(name, c.args, c.extra);
    if (c.menu) {
      ASSERT_TRUE(wait_list(name, 1)) << c.args << testing::PrintToString(c.extra);
      tmux_.keys(name, {"Escape"});
    } else {
      // The full-screen manager; q leaves it.
      ASSERT_TRUE(tmux_.wait_screen(name, "○ Not running")) << c.args << tmux_.screen(name);
      EXPECT_EQ(tmux_.format(name, "#{alternate_on}"), "1");
      tmux_.keys(name, {"q"});
    }
    EXPECT_TRUE(tmux_.wait_screen(name, "status=0")) << c.args;
  }
}

TEST_F(Menu, ChildrenUseTheTerminalAndTheListComesBack) {
  std::filesystem::create_directories(std::filesystem::path(server_log_path()).parent_path());
  test::put_file(server_log_path(), "first log line\nsecond log line\n");
  // What `status` says on its own, whatever this build's status says.
  auto status = test::run_quarlo({"status"}, env());
  std::string said = status.out + status.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  const std::string last_line = said.substr(said.rfind('\n') + 1);
  ASSERT_FALSE(last_line.empty());

  open("c", "menu");
  ASSERT_TRUE(wait_list("c", 1));
  choose("c", 0);
  ASSERT_TRUE(wait_list("c", 2));
  EXPECT_NE(tmux_.screen("c").find(std::string(kWhat) + " Show status\n"), std::string::npos);
  EXPECT_NE(tmux_.screen("c").find(last_line), std::string::npos) << tmux_.screen("c");

  choose("c", 6);
  ASSERT_TRUE(wait_list("c", 3));
  EXPECT_NE(tmux_.screen("c").find("second log line"), std::string::npos) << tmux_.screen("c");

  // No sessions: a line, and the list again without a child.
  choose("c", 3);
  ASSERT_TRUE(wait_list("c", 4));
  EXPECT_NE(tmux_.screen("c").find("No sessions yet — pick \"New session\" to start one."),
            std::string::npos);

  // Ctrl-C on the list is Esc.
  tmux_.keys("c", {"C-c"});
  EXPECT_TRUE(tmux_.wait_screen("c", "status=0"));
}

TEST_F(Menu, ARemovedProgramIsReportedAndTheMenuGoesOn) {
  const std::string copy = test::place_quarlo_copy(home_.path() + "/gone");
  open("g", "menu", {{"PATH", "/usr/bin:/bin"}}, copy);
  ASSERT_TRUE(wait_list("g", 1));
  ASSERT_TRUE(std::filesystem::remove(copy));
  choose("g", 0);
  ASSERT_TRUE(wait_list("g", 2));
  EXPECT_NE(tmux_.screen("g").find("quarlo: could not run that: No such file or directory\n"),
            std::string::npos)
      << tmux_.screen("g");
  tmux_.keys("g", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("g", "status=0"));
}

TEST_F(Menu, SignalsPutTheTerminalBack) {
  tmux_.open("fresh", "exec sleep 600");
  const auto fresh = tmux_.settings("fresh");
  ASSERT_TRUE(fresh);
  const std::pair<int, std::string> cases[] = {{SIGTERM, "status=143"}, {SIGHUP, "status=129"}};
  for (const auto& [sig, ended] : cases) {
    const std::string name = "s" + std::to_string(sig);
    open(name, "menu");
    ASSERT_TRUE(wait_list(name, 1));
    const pid_t menu = tmux_.wait_child(name);
    ASSERT_GT(menu, 0);
    ASSERT_EQ(::kill(menu, sig), 0);
    ASSERT_TRUE(tmux_.wait_screen(name, ended));
    auto now = tmux_.settings(name);
    ASSERT_TRUE(now);
    EXPECT_TRUE(test::same_settings(*now, *fresh)) << sig;
  }
}

TEST_F(Menu, SignInOrOutFollowsTheStoredLink) {
  ASSERT_TRUE(write_secret(kCloudLinkSecret, R"({"url":"https://x.example","token":"t"})"));
  open("l", "menu");
  ASSERT_TRUE(wait_list("l", 1));
  EXPECT_EQ(items("l").at(5), "Sign out");
  choose("l", 5);
  ASSERT_TRUE(tmux_.wait_screen("l", "? Sign out? This unlinks this computer"));
  EXPECT_NE(tmux_.screen("l").find("[y/N]"), std::string::npos);
  tmux_.keys("l", {"Enter"});
  ASSERT_TRUE(wait_list("l", 2));
  EXPECT_TRUE(load_cloud_link());
  EXPECT_EQ(items("l").at(5), "Sign out");

  // A link removed meanwhile (as `cloud logout` would) shows in the next turn.
  choose("l", 5);
  ASSERT_TRUE(wait_count("l", "remote access stops. [y/N]", 2));
  tmux_.keys("l", {"n"});
  ASSERT_TRUE(wait_list("l", 3));
  ASSERT_TRUE(delete_secret(kCloudLinkSecret));
  choose("l", 0);
  ASSERT_TRUE(wait_list("l", 4));
  EXPECT_EQ(items("l").at(5), "Sign in");
  tmux_.keys("l", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("l", "status=0"));
}

// A cloud on loopback whose device-code sign-in approves (or denies) at
// the first poll, and which releases a link when asked.
class MenuWithCloud : public Menu {
 protected:
  void SetUp() override {
    auto status = test::run_quarlo({"cloud", "status"}, env());
    if (status.err.find("is not built yet") != std::string::npos)
      GTEST_SKIP() << "this build has no `cloud login` yet";
  }
  Env cloud_env() const {
    return {{"QUARLO_TEST_CLOUD_ORIGIN", "http://127.0.0.1:" + std::to_string(cloud_.port())}};
  }

  std::atomic<bool> approve_{true};
  test::ScriptedHttpServer cloud_{[this](const test::ScriptedRequest& r, int fd) {
    const std::vector<std::pair<std::string, std::string>> json = {
        {"Content-Type", "application/json"}};
    if (r.target == "/api/native/device/start")
      test::write_all(fd, test::http_answer(200, json,
                                            R"({"deviceCode":"dc","userCode":"ABCD-EFGH",)"
                                            R"("verificationUri":"https://x.example/link",)"
                                            R"("interval":1,"expiresIn":60})"));
    else if (r.target == "/api/native/device/poll" && approve_)
      test::write_all(fd, test::http_answer(200, json, R"({"token":"link-token"})"));
    else if (r.target == "/api/native/device/poll")
      test::write_all(fd, test::http_answer(400, json, R"({"error":"access_denied"})"));
    else
      test::write_all(fd, test::http_answer(204, {}, ""));
  }};
};

TEST_F(MenuWithCloud, SignInThenSignOut) {
  open("s", "menu", cloud_env());
  ASSERT_TRUE(wait_list("s", 1));
  EXPECT_EQ(items("s").at(5), "Sign in");
  choose("s", 5);
  ASSERT_TRUE(wait_list("s", 2));
  EXPECT_TRUE(load_cloud_link());
  EXPECT_EQ(items("s").at(5), "Sign out");
  choose("s", 5);
  ASSERT_TRUE(tmux_.wait_screen("s", "? Sign out? This unlinks this computer"));
  tmux_.keys("s", {"Enter"});
  ASSERT_TRUE(wait_list("s", 3));
  EXPECT_EQ(items("s").at(5), "Sign out");
  choose("s", 5);
  ASSERT_TRUE(wait_count("s", "? Sign out? This unlinks this computer", 2));
  tmux_.keys("s", {"y"});
  ASSERT_TRUE(wait_list("s", 4));
  EXPECT_FALSE(load_cloud_link());
  EXPECT_EQ(items("s").at(5), "Sign in");
  tmux_.keys("s", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("s", "status=0"));
}

TEST_F(MenuWithCloud, PairingFromAnywhereStopsWhenSignInIsDenied) {
  approve_ = false;
  open("d", "menu", cloud_env());
  ASSERT_TRUE(wait_list("d", 1));
  choose("d", 1);
  ASSERT_TRUE(tmux_.wait_screen("d", "? How will your phone reach this computer?"));
  choose("d", 1);
  ASSERT_TRUE(tmux_.wait_screen("d", "The request was denied on the website."));
  ASSERT_TRUE(wait_list("d", 2));
  const std::string s = tmux_.screen("d");
  EXPECT_EQ(s.find("Remote access is on"), std::string::npos) << s;
  EXPECT_EQ(s.find("Press Enter when your phone is paired"), std::string::npos) << s;
  EXPECT_EQ(s.find("`pair`"), std::string::npos) << s;
  tmux_.keys("d", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("d", "status=0"));
}

TEST_F(Menu, PairingFromAnywhereNeedsALinkFirst) {
  open("p", "menu");
  ASSERT_TRUE(wait_list("p", 1));
  choose("p", 1);
  ASSERT_TRUE(tmux_.wait_screen("p", "? How will your phone reach this computer?"));
  choose("p", 1);
  // The sign-in child found no cloud: neither `remote on` nor `pair` runs.
  ASSERT_TRUE(wait_list("p", 2));
  EXPECT_FALSE(load_cloud_link());
  const std::string s = tmux_.screen("p");
  EXPECT_EQ(s.find("`pair`"), std::string::npos) << s;
  EXPECT_EQ(s.find("Press Enter when your phone is paired"), std::string::npos) << s;
  EXPECT_EQ(s.find("`remote on`"), std::string::npos) << s;
  EXPECT_EQ(s.find("Remote access is on"), std::string::npos) << s;

  // On the same network: `pair` runs, then the menu waits for Enter. No
  // daemon runs here, so the code is issued by the pairing command itself.
  choose("p", 1);
  ASSERT_TRUE(wait_count("p", "? How will your phone reach this computer?", 2));
  choose("p", 0);
  ASSERT_TRUE(tmux_.wait_screen("p", "? Press Enter when your phone is paired"));
  const std::string shown = tmux_.history("p");
  EXPECT_NE(shown.find("quarlo isn't running yet — the phone can only pair once it is."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("One-time code:  "), std::string::npos) << shown;
  EXPECT_NE(shown.find("QR code cut off? Make the window at least"), std::string::npos) << shown;
  EXPECT_EQ(load_pairing_entries().size(), 1u);
  tmux_.keys("p", {"x", "Enter"});
  ASSERT_TRUE(wait_list("p", 3));
  tmux_.keys("p", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("p", "status=0"));
}

TEST_F(Menu, UninstallAsksAndEndsTheMenu) {
  const std::string copy = test::place_quarlo_copy(home_.path() + "/pkg");
  test::put_file(home_.path() + "/pkg/.headless", "");
  open("u", "menu", {}, copy);
  ASSERT_TRUE(wait_list("u", 1));
  choose("u", 7);
  ASSERT_TRUE(tmux_.wait_screen(
      "u", "? Uninstall? It stops, your sessions end and the program is deleted; paired phones "
           "are remembered. [y/N]"));
  tmux_.keys("u", {"n"});
  ASSERT_TRUE(wait_list("u", 2));
  choose("u", 7);
  ASSERT_TRUE(wait_count("u", "are remembered. [y/N]", 2));
  tmux_.keys("u", {"y"});
  ASSERT_TRUE(tmux_.wait_screen("u", "quarlo is removed from this computer."));
  ASSERT_TRUE(tmux_.wait_screen("u", "status=0"));
  EXPECT_EQ(count(tmux_.history("u"), kWhat), 2u);
}

TEST_F(Menu, SessionsStartOpenAndEnd) {
  const std::string shell = home_.path() + "/bin/shell";
  test::put_file(shell,
                 "#!/bin/sh\n"
                 "if [ \"$1\" = -lc ]; then exec /bin/sh -c \"$2\"; fi\n"
                 "PS1='ready> ' exec /bin/sh -i\n",
                 0755);
  start_daemon({{"SHELL", shell}, {"PATH", "/usr/bin:/bin"}});
  open("n", "menu");
  ASSERT_TRUE(wait_list("n", 1));

  // A name of blanks is no name; only the shell is there, so no agent is
  // asked; Enter on the folder takes the current one.
  choose("n", 2);
  ASSERT_TRUE(tmux_.wait_screen("n", "? Name (leave empty for a generated one) ›"));
  tmux_.keys("n", {"   "}, true);
  tmux_.keys("n", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("n", "? Start in folder (" + home_.path()));
  tmux_.keys("n", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("n", "? Open it now? [Y/n]"));
  EXPECT_EQ(tmux_.screen("n").find("Run which agent?"), std::string::npos);
  std::smatch m;
  const std::string s = tmux_.screen("n");
  ASSERT_TRUE(std::regex_search(s, m, std::regex("started (cli-[a-z0-9]{6}) \\(shell\\) in (.*)\n")))
      << s;
  EXPECT_EQ(m[2].str(), canonical(home_.path()));
  EXPECT_NE(s.find("open it here: quarlo session attach " + m[1].str()), std::string::npos);
  tmux_.keys("n", {"n"});
  ASSERT_TRUE(wait_list("n", 2));

  // A second, named one; then open it from the list of two.
  choose("n", 2);
  ASSERT_TRUE(wait_count("n", "(leave empty for a generated one) ›", 2));
  tmux_.keys("n", {"two"}, true);
  tmux_.keys("n", {"Enter"});
  ASSERT_TRUE(wait_count("n", "? Start in folder", 2));
  tmux_.keys("n", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("n", "started two (shell) in "));
  tmux_.keys("n", {"n"});
  ASSERT_TRUE(wait_list("n", 3));
  auto sessions = list_native_sessions_or_empty();
  ASSERT_EQ(sessions.size(), 2u);

  choose("n", 3);
  ASSERT_TRUE(tmux_.wait_screen("n", "? Attach which session?"));
  for (const auto& session : sessions)
    EXPECT_NE(tmux_.screen("n").find(session_line(session)), std::string::npos) << tmux_.screen("n");
  const std::size_t two = sessions[0].id == "two" ? 0 : 1;
  choose("n", two);
  ASSERT_TRUE(tmux_.wait_screen("n", "ready>"));
  tmux_.keys("n", {"echo in-$((40+2))", "Enter"});
  ASSERT_TRUE(tmux_.wait_screen("n", "in-42"));
  tmux_.keys("n", {"C-\\", "C-\\"});
  ASSERT_TRUE(tmux_.wait_screen("n", "Left the session — it is still running."));
  ASSERT_TRUE(wait_list("n", 4));
  EXPECT_EQ(list_native_sessions_or_empty().size(), 2u);

  // Quit: Enter keeps it (no is the default), "y" ends it.
  choose("n", 4);
  ASSERT_TRUE(tmux_.wait_screen("n", "? Quit which session?"));
  choose("n", two);
  ASSERT_TRUE(tmux_.wait_screen("n", "? End it? Whatever runs in it stops, on every device. [y/N]"));
  tmux_.keys("n", {"Enter"});
  ASSERT_TRUE(wait_list("n", 5));
  EXPECT_EQ(list_native_sessions_or_empty().size(), 2u);
  choose("n", 4);
  ASSERT_TRUE(wait_count("n", "? Quit which session?", 2));
  choose("n", two);
  ASSERT_TRUE(wait_count("n", "on every device. [y/N]", 2));
  tmux_.keys("n", {"y"});
  ASSERT_TRUE(wait_list("n", 6));
  ASSERT_TRUE(test::wait_until([] { return list_native_sessions_or_empty().size() == 1u; }));
  EXPECT_NE(list_native_sessions_or_empty().front().id, "two");

  // With the daemon stopped, the start hint on standard output.
  daemon_.reset();
  choose("n", 2);
  ASSERT_TRUE(wait_list("n", 7));
  EXPECT_NE(tmux_.screen("n").find("not running on this computer. Open the quarlo app.\n"),
            std::string::npos)
      << tmux_.screen("n");
  tmux_.keys("n", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("n", "status=0"));
}

TEST_F(Menu, WithClaudeInstalledTheAgentIsAskedForClaudeFirst) {
  const std::string bin = home_.path() + "/bin";
  const std::string shell = bin + "/shell";
  test::put_file(shell,
                 "#!/bin/sh\n"
                 "if [ \"$1\" = -lc ]; then exec /bin/sh -c \"$2\"; fi\n"
                 "PS1='ready> ' exec /bin/sh -i\n",
                 0755);
  test::put_file(bin + "/claude", "#!/bin/sh\nexec /bin/sleep 600\n", 0755);
  start_daemon({{"SHELL", shell}, {"PATH", bin + ":/usr/bin:/bin"}});
  open("c", "menu");
  ASSERT_TRUE(wait_list("c", 1));
  choose("c", 2);
  ASSERT_TRUE(tmux_.wait_screen("c", "(leave empty for a generated one) ›"));
  tmux_.keys("c", {"Enter"});
  ASSERT_TRUE(tmux_.wait_screen("c", "? Run which agent?"));
  EXPECT_NE(tmux_.screen("c").find("› Claude Code"), std::string::npos) << tmux_.screen("c");
  tmux_.keys("c", {"Escape"});
  ASSERT_TRUE(wait_list("c", 2));
  EXPECT_TRUE(list_native_sessions_or_empty().empty());
  tmux_.keys("c", {"Escape"});
  EXPECT_TRUE(tmux_.wait_screen("c", "status=0"));
}

}  // namespace
}  // namespace quarlo::cli
