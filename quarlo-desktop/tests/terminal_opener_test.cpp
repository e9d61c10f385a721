// Opening a session in a terminal window, against real session hosts of the
// shipped `quarlo` under a temporary HOME. Each stand-in terminal is a
// script first on PATH: it records its arguments, copies the attach script
// aside and (most of them) runs it inside a tmux server of the test's own,
// so the attach client really attaches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/run_dir.h"
#include "lib/spawn.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "quarlo-desktop/src/lib/terminal_opener.h"
#include "session_backend/native.h"
#include "support/fake_host.h"
#include "support/host_harness.h"
#include "support/test_support.h"
#include "support/xvfb.h"

namespace quarlo::desktop {
namespace {

namespace fs = std::filesystem;
using protocol::ClientKind;
using protocol::ClientRole;
using protocol::FrameType;

constexpr const char* kWindowFailed = "A terminal window could not be opened. Please try again.";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool has_native_client(std::string_view id) {
  auto entries = client_list(id);
  return entries && std::any_of(entries->begin(), entries->end(), [](const protocol::ClientEntry& e) {
           return e.kind == ClientKind::kNative && e.pid != 0;
         });
}

// How a stand-in terminal behaves once it has recorded its call.
enum class Fake {
  kRunInTmux,    // runs the script in a tmux session and exits 0
  kRecordOnly,   // exits 0, the script never runs
  kNoDisplay,    // "no display" on standard error, exit 1
  kKeepRunning,  // writes its pid and runs on for 3 s
  kCannotStart,  // an interpreter that does not exist
};

// One call a stand-in recorded.
struct Call {
  std::string program;
  std::vector<std::string> argv;
  std::string script_copy;  // the attach script, copied with its mode
  std::string script_path() const { return argv.empty() ? "" : argv.back(); }
};

class TerminalOpener : public ::testing::Test {
 protected:
  TerminalOpener() {
    context_.log_dir = logs_.path();
    context_.shipped_program = test::quarlo_bin();
    fs::create_directories(fakes_.path());
  }
  ~TerminalOpener() override {
    (void)test::run_process({"/usr/bin/tmux", "-S", tmux_socket(), "kill-server"});
  }

  std::string tmux_socket() const { return runs_.file("tmux.sock"); }
  std::string attach_dir() const { return tmp_.file("quarlo-attach"); }
  std::string lifecycle() const { return test::file_text(logs_.file("lifecycle.log")); }

  // A stand-in terminal named `name` in `dir` (the PATH folder by default).
  void add_fake(const std::string& name, Fake how, std::string dir = "") {
    if (dir.empty()) dir = fakes_.path();
    const std::string rec = runs_.path() + "/" + name + ".$$";
    std::string body = how == Fake::kCannotStart ? "#!/nonexistent/sh\n" : "#!/bin/sh\n";
    body += "export PATH=/usr/bin:/bin SHELL=/bin/sh\n";
    body += "for a do s=$a; done\n";
    body += "cp -p -- \"$s\" \"" + rec + ".script\"\n";
    body += "printf '%s\\n' \"$@\" > \"" + rec + ".tmp\" && mv \"" + rec + ".tmp\" \"" + rec + ".argv\"\n";
    switch (how) {
      case Fake::kRunInTmux:
        body += "exec tmux -S '" + tmux_socket() + "' new-session -d -x 100 -y 30 \"$s\"\n";
        break;
      case Fake::kRecordOnly:
      case Fake::kCannotStart:
        body += "exit 0\n";
        break;
      case Fake::kNoDisplay:
        body += "echo 'no display' >&2\nexit 1\n";
        break;
      case Fake::kKeepRunning:
        body += "echo $$ > \"" + rec + ".pid\"\nexec sleep 3\n";
        break;
    }
    test::put_file(dir + "/" + name, body, 0755);
  }

  // Every call recorded so far, oldest file name first.
  std::vector<Call> calls_made() const {
    std::vector<Call> out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runs_.path()))
      if (e.path().extension() == ".argv") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const auto& argv_file : names) {
      Call r;
      const std::string stem = argv_file.substr(0, argv_file.size() - 5);
      r.program = fs::path(stem).stem().string();
      r.argv = lines_of(test::file_text(argv_file));
      r.script_copy = stem + ".script";
      out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<std::string> scripts_left() const {
    std::vector<std::string> out;
    if (!fs::exists(attach_dir())) return out;
    for (const auto& e : fs::directory_iterator(attach_dir())) out.push_back(e.path().filename().string());
    return out;
  }

  // A stand-in host at the socket path a real one would use: enough for
  // every step that does not need a terminal to attach.
  std::unique_ptr<test::FakeHost> fake_host(const std::string& id) {
    auto env = run_dir_env();
    EXPECT_TRUE(env);
    if (!env) return nullptr;
    auto run_dir = prepare_run_dir(*env, id);
    EXPECT_TRUE(run_dir) << run_dir.error();
    if (!run_dir) return nullptr;
    return std::make_unique<test::FakeHost>(session_socket_path(*run_dir, id), id);
  }

  Result<std::string> open(std::string_view id, std::optional<std::string> name = std::nullopt,
                           bool force = false, bool refused = false) {
    return open_session_terminal(context_, refused, id, name, force);
  }

  test::TempHome home_;
  test::TempDir tmp_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  test::TempDir logs_;
  test::TempDir fakes_;
  test::TempDir runs_;
  test::ScopedEnv path_{"PATH", fakes_.path()};
  DesktopContext context_;
};

TEST_F(TerminalOpener, RefusalsComeBeforeAnythingIsLookedAt) {
  add_fake("xterm", Fake::kRecordOnly);
  auto host = fake_host("s1");
  struct Case {
    std::string id;
    bool refused;
    bool no_home;
    const char* want;
  };
  const Case cases[] = {
      {std::string(65, 'a'), false, false, "That session could not be opened."},
      {"a b", false, false, "That session could not be opened."},
      {"", false, false, "That session could not be opened."},
      {"s1", true, false,
       "Sessions can't start because part of this app is missing or was changed. Reinstall Quarlo, then try "
       "again."},
      {"unknown", false, false, "That session is no longer running."},
      {"s1", false, true, "That session is no longer running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + (c.refused ? " refused" : "") + (c.no_home ? " without HOME" : ""));
    std::optional<test::ScopedEnv> no_home;
    if (c.no_home) no_home.emplace("HOME", std::nullopt);
    auto r = open(c.id, "name", true, c.refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(calls_made().empty());
  EXPECT_FALSE(fs::exists(attach_dir()));
  EXPECT_EQ(host->accepted(), 0);
  EXPECT_EQ(lifecycle(), "(missing)");

  // The program's own services run this very body.
  auto builtin = make_builtin_services();
  auto r = builtin->open_session_terminal("a b", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "That session could not be opened.");
}

TEST_F(TerminalOpener, ANewWindowRunsTheScriptThatAttachesTheTerminal) {
  add_fake("xterm", Fake::kRunInTmux);
  test::RunningHost host({.id = "s1"});

  auto r = open("s1", "  Build\u0007 ");
  ASSERT_TRUE(r) << r.error() << "\n" << lifecycle();
  EXPECT_EQ(*r, "opened");

  auto calls = calls_made();
  ASSERT_EQ(calls.size(), 1u);
  const Call& run = calls[0];
  EXPECT_EQ(run.program, "xterm");
  ASSERT_EQ(run.argv.size(), 4u);
  EXPECT_EQ(run.argv[0], "-T");
  EXPECT_EQ(run.argv[1], "Quarlo \u2014 Build");
  EXPECT_EQ(run.argv[2], "-e");
  const std::string script = run.script_path();
  EXPECT_EQ(fs::path(script).parent_path().string(), attach_dir());
  EXPECT_TRUE(std::regex_match(fs::path(script).filename().string(), std::regex("attach-[0-9a-f]{32}\\.command")))
      << script;
  EXPECT_EQ(test::file_text(run.script_copy),
            "#!/bin/sh\nrm -f -- \"$0\"\nprintf '\\033]0;%s\\007' 'Quarlo \u2014 Build'; clear; '" +
                test::quarlo_bin() + "' native-attach -- 's1'\nexec \"${SHELL:-/bin/sh}\" -l\n");
  EXPECT_EQ(test::file_mode(run.script_copy), 0700u);
  EXPECT_EQ(test::file_mode(attach_dir()), 0700u);

  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(script); })) << "the script never ran";
  EXPECT_TRUE(test::wait_until([] { return has_native_client("s1"); })) << "no terminal attached";

  // That terminal is attached now: nothing more opens unless forced.
  auto again = open("s1", "Build");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "alreadyOpen");
  EXPECT_EQ(calls_made().size(), 1u);
  auto forced = open("s1", "Build", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(*forced, "opened");
  EXPECT_EQ(calls_made().size(), 2u);
  EXPECT_EQ(lifecycle(), "(missing)");
}

TEST_F(TerminalOpener, ClientsOtherThanATerminalOpenAWindow) {
  add_fake("xterm", Fake::kRecordOnly);
  test::RunningHost host({.id = "s1"});
  // The daemon's hub, a phone, and a native client that names no process.
  auto hub = test::HostTestClient::connect(host.socket_path());
  hub.hello(test::make_hello(ClientRole::kInteractive, ClientKind::kDaemon));
  auto phone = test::HostTestClient::connect(host.socket_path());
  phone.hello(test::make_hello(ClientRole::kInteractive, ClientKind::kPhone));
  auto nameless = test::HostTestClient::connect(host.socket_path());
  auto hello = test::make_hello(ClientRole::kWatcher, ClientKind::kNative);
  hello.pid = 0;
  nameless.hello(hello);

  auto r = open("s1");
  ASSERT_TRUE(r) << r.error() << "\n" << lifecycle();
  EXPECT_EQ(*r, "opened");
  EXPECT_EQ(calls_made().size(), 1u);
}

TEST_F(TerminalOpener, TheFirstTerminalOnThePathIsUsed) {
  auto host = fake_host("s1");
  struct Case {
    std::vector<std::string> present;
    std::string used;
    std::vector<std::string> args;  // before the script
  };
  const Case cases[] = {
      {{"x-terminal-emulator", "xterm"}, "x-terminal-emulator", {"-e"}},
      {{"xterm", "konsole", "gnome-terminal"}, "gnome-terminal", {"--"}},
      {{"konsole"}, "konsole", {"-e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    test::TempDir bin;
    test::ScopedEnv path("PATH", bin.path());
    for (const auto& name : c.present) add_fake(name, Fake::kRecordOnly, bin.path());
    const std::size_t before = calls_made().size();
    auto r = open("s1", std::nullopt, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "opened");
    auto calls = calls_made();
    ASSERT_EQ(calls.size(), before + 1);
    auto it = std::find_if(calls.begin(), calls.end(), [&](const Call& run) { return run.program == c.used; });
    ASSERT_NE(it, calls.end());
    auto want = c.args;
    want.push_back(it->script_path());
    EXPECT_EQ(it->argv, want);
    for (const auto& e : fs::directory_iterator(runs_.path())) fs::remove_all(e.path());
  }
}

TEST(TerminalOpenerTitle, TheNameIsCleanedAndCut) {
  struct Case {
    std::optional<std::string> name;
    std::string want;
  };
  const std::string hundred = std::string(60, 'a') + "\u00e9\u00e9\u00e9\u00e9" + std::string(36, 'b');
  const Case cases[] = {
      {std::nullopt, "s1"},
      {"\u0001 \t\u0085 \u007f\u009f ", "s1"},
      {"  Build\u0007 ", "Build"},
      {"a\u001b[31mb", "a[31mb"},
      {hundred, std::string(60, 'a') + "\u00e9\u00e9\u00e9\u00e9"},
      {std::string(63, 'x') + " y", std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(attach_window_title(attach_display_name("s1", c.name)), "Quarlo \u2014 " + c.want);
  }
}

TEST_F(TerminalOpener, ATitleWithAQuoteReachesTheTerminalUnchanged) {
  add_fake("xterm", Fake::kRunInTmux);
  test::RunningHost host({.id = "s1"});
  auto r = open("s1", "it's done");
  ASSERT_TRUE(r) << r.error() << "\n" << lifecycle();
  auto calls = calls_made();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(test::file_text(calls[0].script_copy).find("printf '\\033]0;%s\\007' 'Quarlo \u2014 it'\\''s done';"),
            std::string::npos)
      << test::file_text(calls[0].script_copy);
  std::string titles;
  EXPECT_TRUE(test::wait_until([&] {
    titles = test::run_process({"/usr/bin/tmux", "-S", tmux_socket(), "list-panes", "-a", "-F", "#{pane_title}"}).out;
    return titles.find("Quarlo \u2014 it's done\n") != std::string::npos;
  })) << titles;
}

TEST_F(TerminalOpener, TheAttachFolderIsPrivate) {
  {
    test::ScopedEnv spaced("TMPDIR", tmp_.file("with space"));
    EXPECT_EQ(attach_dir_path(), "/tmp/quarlo-attach");
  }
  {
    test::ScopedEnv relative("TMPDIR", "relative/tmp");
    EXPECT_EQ(attach_dir_path(), "/tmp/quarlo-attach");
  }
  {
    test::ScopedEnv slash("TMPDIR", tmp_.path() + "/");
    EXPECT_EQ(attach_dir_path(), attach_dir());
  }
  EXPECT_EQ(attach_dir_path(), attach_dir());

  add_fake("xterm", Fake::kRecordOnly);
  auto host = fake_host("s1");
  const std::string elsewhere = tmp_.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"mode 0755", [&] { ASSERT_EQ(::mkdir(attach_dir().c_str(), 0755), 0); }},
      {"a link to a private folder", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), attach_dir().c_str()), 0); }},
      {"a file", [&] { test::put_file(attach_dir(), "", 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(attach_dir());
    fs::remove(logs_.file("lifecycle.log"));
    c.make();
    auto r = open("s1", std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWindowFailed);
    EXPECT_EQ(lifecycle(), "attach: could not write the attach script: attach dir is not a private directory\n");
  }
  EXPECT_TRUE(calls_made().empty());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(TerminalOpener, StaleScriptsGoWithTheNextNewWindow) {
  add_fake("xterm", Fake::kRecordOnly);
  auto host = fake_host("s1");
  ASSERT_EQ(::mkdir(attach_dir().c_str(), 0700), 0);
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool stays;
  };
  const Entry entries[] = {
      {"attach-0123456789abcdef0123456789abcdef.command", std::chrono::seconds(601), false},
      {"attach-x.command", std::chrono::seconds(3600), false},
      {"attach-0123456789abcdef0123456789abcde0.command", std::chrono::seconds(590), true},
      {"notes.command", std::chrono::seconds(3600), true},
      {"attach-old.txt", std::chrono::seconds(3600), true},
  };
  for (const auto& e : entries) {
    const std::string path = attach_dir() + "/" + e.name;
    test::put_file(path, "#!/bin/sh\n", 0700);
    fs::last_write_time(path, fs::file_time_type::clock::now() - e.age);
  }
  auto r = open("s1", std::nullopt, true);
  ASSERT_TRUE(r) << r.error();
  auto calls = calls_made();
  ASSERT_EQ(calls.size(), 1u);
  auto left = scripts_left();
  for (const auto& e : entries)
    EXPECT_EQ(std::count(left.begin(), left.end(), e.name), e.stays ? 1 : 0) << e.name;
  // The new script, never run, stays for a later call.
  EXPECT_EQ(std::count(left.begin(), left.end(), fs::path(calls[0].script_path()).filename().string()), 1);
}

TEST_F(TerminalOpener, LauncherFailuresRemoveTheScript) {
  auto host = fake_host("s1");
  struct Case {
    Fake how;
    std::string line_start;
  };
  const Case cases[] = {
      {Fake::kNoDisplay, "attach: xterm failed: no display\n"},
      {Fake::kCannotStart, "attach: xterm failed to spawn: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_start);
    fs::remove(logs_.file("lifecycle.log"));
    add_fake("xterm", c.how);
    auto r = open("s1", std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWindowFailed);
    EXPECT_TRUE(lifecycle().starts_with(c.line_start)) << lifecycle();
    EXPECT_TRUE(scripts_left().empty());
  }

  fs::remove(fakes_.file("xterm"));
  fs::remove(logs_.file("lifecycle.log"));
  auto none = open("s1", std::nullopt, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kWindowFailed);
  EXPECT_EQ(lifecycle(), "attach: no terminal application found\n");
  EXPECT_TRUE(scripts_left().empty());
}

TEST_F(TerminalOpener, ATerminalThatKeepsRunningCountsAsOpenedAndIsReaped) {
  auto host = fake_host("s1");
  add_fake("xterm", Fake::kKeepRunning);
  const auto start = std::chrono::steady_clock::now();
  auto r = open("s1", std::nullopt, true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error() << "\n" << lifecycle();
  EXPECT_EQ(*r, "opened");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  std::vector<std::string> pid_files;
  for (const auto& e : fs::directory_iterator(runs_.path()))
    if (e.path().extension() == ".pid") pid_files.push_back(e.path().string());
  ASSERT_EQ(pid_files.size(), 1u);
  const pid_t pid = std::stoi(test::file_text(pid_files[0]));
  EXPECT_TRUE(test::wait_until([&] { return test::process_state(pid) == ' '; })) << "state " << test::process_state(pid);
}

TEST_F(TerminalOpener, AClientListRefusalIsLoggedAndAWindowOpens) {
  add_fake("xterm", Fake::kRecordOnly);
  auto host = fake_host("s1");
  host->on(FrameType::kClients, [](const protocol::HostFrame&) {
    return test::FakeHost::error_reply("busy", "not now", false);
  });
  auto r = open("s1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "opened");
  EXPECT_TRUE(lifecycle().starts_with("attach: client list unavailable: busy")) << lifecycle();
  EXPECT_EQ(calls_made().size(), 1u);

  // A reply that is no list counts as no clients, without a word.
  fs::remove(logs_.file("lifecycle.log"));
  host->on(FrameType::kClients, [](const protocol::HostFrame&) {
    return test::FakeHost::Reply{{protocol::encode_frame(FrameType::kClientList, "{\"not\":\"a list\"}")}};
  });
  auto r2 = open("s1");
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ(*r2, "opened");
  EXPECT_EQ(lifecycle(), "(missing)");

  // A host that cannot be connected to (its Welcome names another session)
  // opens a window without a word too.
  auto welcome = host->welcome();
  welcome.id = "other";
  host->set_welcome(welcome);
  auto r3 = open("s1");
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(*r3, "opened");
  EXPECT_EQ(lifecycle(), "(missing)");
  EXPECT_EQ(calls_made().size(), 3u);
}

TEST_F(TerminalOpener, CallsAtTheSameMomentWriteDifferentScripts) {
  add_fake("xterm", Fake::kRecordOnly);
  auto host = fake_host("s1");
  constexpr int kCalls = 8;
  std::atomic<int> ready{0};
  std::vector<Result<std::string>> results(kCalls, fail(std::string("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kCalls) std::this_thread::yield();
        results[i] = open("s1", std::nullopt, true);
      });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "opened");
  }
  std::set<std::string> scripts;
  for (const auto& run : calls_made()) scripts.insert(run.script_path());
  EXPECT_EQ(scripts.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(scripts_left().size(), static_cast<std::size_t>(kCalls));
}

// Debian's xterm as the only terminal, on an X server of the test's own.
TEST_F(TerminalOpener, DebiansXtermOpensAWindowThatAttaches) {
  const auto xterm = find_program("xterm", "/usr/bin:/bin");
  if (!xterm) GTEST_SKIP() << "xterm is not installed";
  std::optional<test::ScopedEnv> system_path(std::in_place, "PATH", "/usr/bin:/bin");
  test::Xvfb x;
  system_path.reset();
  if (!x.ok()) GTEST_SKIP() << x.why();
  test::ScopedEnv display("DISPLAY", x.display());
  // Only xterm among the terminals, beside what the script itself runs.
  for (const char* tool : {"xterm", "rm", "clear", "sh"}) {
    auto found = find_program(tool, "/usr/bin:/bin");
    ASSERT_TRUE(found) << tool;
    ASSERT_EQ(::symlink(found->c_str(), fakes_.file(tool).c_str()), 0);
  }
  test::RunningHost host({.id = "s1"});

  auto r = open("s1");
  ASSERT_TRUE(r) << r.error() << "\n" << lifecycle();
  EXPECT_EQ(*r, "opened");
  std::string window;
  test::OnExit close_window([&] {
    if (window.empty()) return;
    auto pid = test::run_process({"/usr/bin/xdotool", "getwindowpid", window});
    if (pid.status == 0 && !pid.out.empty()) ::kill(static_cast<pid_t>(std::stoi(pid.out)), SIGTERM);
  });
  EXPECT_TRUE(test::wait_until([&] {
    auto found = test::run_process({"/usr/bin/xdotool", "search", "--name", "Quarlo \u2014 s1"});
    if (found.status != 0 || found.out.empty()) return false;
    window = lines_of(found.out).front();
    return true;
  })) << "no window";
  EXPECT_TRUE(test::wait_until([] { return has_native_client("s1"); })) << "no terminal attached";
}

}  // namespace
}  // namespace quarlo::desktop
