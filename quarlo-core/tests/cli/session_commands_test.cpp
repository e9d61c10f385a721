// The session commands: lookups, lines and generated ids in-process; the
// commands as a user runs them against the real daemon (temporary HOME, free
// loopback port), in a real terminal where they ask.
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "auth/device_store.h"
#include "app/cli_text.h"
#include "lib/json_record.h"
#include "lib/spawn.h"
#include "session_backend/end_all.h"
#include "support/admin_stand_in.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using Env = std::map<std::string, std::optional<std::string>>;

NativeSession session(std::string id, std::optional<std::string> name = std::nullopt) {
  NativeSession s;
  s.id = std::move(id);
  s.name = std::move(name);
  return s;
}

TEST(SessionIds, GeneratedFromTheSeedAndNeverALiveOne) {
  EXPECT_EQ(session_id_candidates(0, {}), "cli-aaaaaa");
  EXPECT_EQ(session_id_candidates(37, {}), "cli-bbaaaa");
  EXPECT_EQ(session_id_candidates(35, {}), "cli-9aaaaa");
  // Taken: the multiplier step from seed 0 gives seed 1.
  EXPECT_EQ(session_id_candidates(0, {"cli-aaaaaa"}), "cli-baaaaa");
  std::mt19937_64 random(7);
  std::vector<std::string> live;
  for (int i = 0; i < 200; ++i) live.push_back(session_id_candidates(random(), {}));
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t seed = i < 100 ? random() : 0;
    auto id = session_id_candidates(seed, live);
    EXPECT_TRUE(std::regex_match(id, std::regex("cli-[a-z0-9]{6}"))) << id;
    EXPECT_EQ(std::find(live.begin(), live.end(), id), live.end()) << id;
    live.push_back(id);
  }
}

TEST(SessionLookup, ByIdThenNameThenNameInAnyCase) {
  const std::vector<NativeSession> one = {session("a1", "build"), session("a2", "API"),
                                          session("build-x")};
  auto id_of = [](const SessionLookup& r) {
    auto* s = std::get_if<NativeSession>(&r);
    return s ? s->id : std::string("(none)");
  };
  EXPECT_EQ(id_of(find_session("a2", one)), "a2");
  EXPECT_EQ(id_of(find_session(" build ", one)), "a1");
  EXPECT_EQ(id_of(find_session("Build", one)), "a1");
  EXPECT_EQ(id_of(find_session("api", one)), "a2");
  EXPECT_EQ(id_of(find_session("build-x", one)), "build-x");
  EXPECT_TRUE(std::holds_alternative<SessionNotFound>(find_session("", one)));
  EXPECT_TRUE(std::holds_alternative<SessionNotFound>(find_session("nope", one)));

  const std::vector<NativeSession> two = {session("b1", "build"), session("b2", "BUILD")};
  EXPECT_EQ(id_of(find_session("build", two)), "b1");
  auto alike = find_session("Build", two);
  EXPECT_EQ(session_lookup_error_text("Build", alike),
            "more than one session is called \"Build\" (b1, b2) — use its id");
  EXPECT_EQ(session_lookup_error_text(" a\tb ", find_session("a\tb", two)),
            "no session called \"a\\tb\" — see `quarlo session list`");
}

TEST(SessionLookup, LinesForChoiceLists) {
  NativeSession full = session("x1", "API build");
  full.agent = "claude";
  full.root = "/srv/app";
  EXPECT_EQ(session_line(full), "API build [x1] · claude · /srv/app");
  EXPECT_EQ(session_display_name(full), "API build");
  EXPECT_EQ(session_line(session("x2")), "x2");
  EXPECT_EQ(session_display_name(session("x2")), "x2");
}

// The real daemon with its own HOME; commands run as the user would.
class SessionCommands : public testing::Test {
 protected:
  void start_daemon(Env env = {}) {
    daemon_ = std::make_unique<test::DaemonProcess>(
        home_.path(), test::DaemonProcess::Options{.env = std::move(env)});
  }
  void TearDown() override { (void)end_all_sessions(); }

  Env env() const {
    return {{"HOME", home_.path()},
            {"PORT", std::to_string(daemon_ ? daemon_->port() : 1)},
            {"QUARLO_TOKEN", std::nullopt},
            {"QUARLO_SESSION_HOST_BIN", std::nullopt}};
  }
  // `quarlo <args>` run in the folder `cwd`.
  test::ProcessResult run_in(const std::string& cwd, const std::vector<std::string>& args,
                             Env extra = {}, const std::string& input = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      cwd,  test::quarlo_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = env();
    for (auto& [k, v] : extra) all[k] = v;
    return test::run_process(argv, all, input);
  }
  test::ProcessResult run(const std::vector<std::string>& args, Env extra = {}) {
    return run_in(home_.path(), args, std::move(extra));
  }
  std::vector<NativeSession> live() { return list_native_sessions_or_empty(); }
  // A login shell for the daemon's sessions: answers the daemon's `-lc`
  // probes with our PATH kept, and is otherwise an interactive shell whose
  // prompt says when it is ready.
  std::string fake_shell() {
    const std::string path = home_.path() + "/bin/shell";
    test::put_file(path,
                   "#!/bin/sh\n"
                   "if [ \"$1\" = -lc ]; then exec /bin/sh -c \"$2\"; fi\n"
                   "PS1='ready> ' exec /bin/sh -i\n",
                   0755);
    return path;
  }
  std::string canonical(const std::string& path) {
    return std::filesystem::canonical(path).string();
  }
  std::string started_lines(const std::string& id, const std::string& agent,
                            const std::string& folder) {
    return "started " + id + " (" + agent + ") in " + folder +
           "\nopen it here: quarlo session attach " + id + "\n";
  }

  test::TempHome home_;
  std::unique_ptr<test::DaemonProcess> daemon_;
};

TEST_F(SessionCommands, NewStartsWhereItIsAskedAndListShowsIt) {
  start_daemon();
  EXPECT_EQ(run({"session", "list"}).out, "no sessions\n");
  const std::string work = home_.path() + "/work";
  std::filesystem::create_directories(work);

  auto first = run_in(work, {"session", "new", "--name", "build-1", "--agent", "shell"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, started_lines("build-1", "shell", canonical(work)));
  EXPECT_EQ(first.err, "");

  auto named = run({"session", "new", "--name", "my build", "--agent", "shell"});
  EXPECT_EQ(named.status, 0) << named.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(named.out, m, std::regex("^started (cli-[a-z0-9]{6}) \\(shell\\)")))
      << named.out;
  const std::string generated = m[1];
  EXPECT_EQ(named.out, started_lines(generated, "shell", canonical(home_.path())));

  // Sorted by id; the name only where one was given that is not the id.
  auto list = run({"sessions"});
  EXPECT_EQ(list.out, "build-1          shell      " + canonical(work) + "\n" +
                          pad_right(generated, 16) + " shell      " + canonical(home_.path()) +
                          "  \"my build\"\n");
  EXPECT_EQ(run({"session", "ls"}).out, list.out);

  std::vector<std::string> nine = {"session", "new", "--agent", "shell"};
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"--folder", work});
  auto too_many = run(nine);
  EXPECT_EQ(too_many.status, 1);
  EXPECT_EQ(too_many.err, "quarlo: a session can have at most 8 folders\n");
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(SessionCommands, FoldersAgentsAndRefusals) {
  const std::string allowed = home_.path() + "/allowed";
  const std::string other = home_.path() + "/other";
  std::filesystem::create_directories(allowed);
  std::filesystem::create_directories(other);
  // A login shell that keeps our PATH, where a fake `claude` waits.
  const std::string bin = home_.path() + "/bin";
  const std::string shell = fake_shell();
  start_daemon(
      {{"SHELL", shell}, {"PATH", "/usr/bin:/bin"}, {"QUARLO_ALLOWED_ROOTS", home_.path()}});

  auto dot = run({"session", "new", "--folder", "."});
  EXPECT_EQ(dot.status, 0) << dot.err;
  EXPECT_NE(dot.out.find(" (shell) in " + canonical(home_.path()) + "\n"), std::string::npos)
      << dot.out;

  // Outside the folders this computer allows.
  auto outside = run({"session", "new", "--agent", "shell", "--folder", "/"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err,
            "quarlo: could not start it — check the agent and the folder (`quarlo session new "
            "--help`)\n");
  auto no_folder = run({"session", "new", "--agent", "shell", "--folder", other + "/gone"});
  EXPECT_EQ(no_folder.err, outside.err);

  // The folder it runs in was removed under it.
  const std::string doomed = home_.path() + "/doomed";
  for (auto args : {std::vector<std::string>{"session", "new", "--agent", "shell"},
                    {"session", "new", "--agent", "shell", "--folder", "."}}) {
    std::filesystem::create_directories(doomed);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"",
                                     doomed, test::quarlo_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto gone = test::run_process(argv, env());
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err,
              "quarlo: this folder no longer exists: move to another one, or name it with "
              "--folder\n");
  }
  const auto before = live().size();

  daemon_.reset();
  auto stopped = run({"session", "new", "--agent", "shell"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.err, "quarlo: not running on this computer. Open the quarlo app.\n");
  EXPECT_EQ(live().size(), before);

  // With `claude` on the daemon's PATH it is the default agent.
  test::put_file(bin + "/claude", "#!/bin/sh\nexec /bin/sleep 600\n", 0755);
  start_daemon({{"SHELL", shell}, {"PATH", bin + ":/usr/bin:/bin"}});
  auto claude = run({"session", "new", "--name", "c1"});
  EXPECT_EQ(claude.status, 0) << claude.err;
  EXPECT_EQ(claude.out, started_lines("c1", "claude", canonical(home_.path())));
}

TEST_F(SessionCommands, NewGivesTheSessionToDevicesLimitedToSomeSessions) {
  {
    DeviceTable table;
    auto pixel = test::signing_device("3f9a2c1e77aa", 1, "Pixel");
    pixel.permissions.allowedSessions = std::vector<std::string>{"a"};
    insert_device(table, pixel.id, pixel);
    insert_device(table, "b7e10000", test::signing_device("b7e10000", 2, "Tablet"));
    ASSERT_TRUE(save_device_keys(table));
  }
  start_daemon();
  auto r = run({"session", "new", "--name", "h1", "--agent", "shell", "--device", "Pixel",
                "--device", "b7e1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto listed = test::http_get(daemon_->port(), "/admin/devices",
                               {{"Authorization", "Bearer " + daemon_->admin_token()}});
  std::map<std::string, Json> by_id;
  const Json devices = Json::parse(listed.body);
  for (const auto& d : devices["devices"]) by_id[d["id"]] = d;
  EXPECT_EQ(by_id["3f9a2c1e77aa"]["allowedSessions"], Json::array({"a", "h1"}));
  EXPECT_TRUE(by_id["b7e10000"]["allowedSessions"].is_null());

  auto unknown = run({"session", "new", "--agent", "shell", "--device", "nomatch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "quarlo: No paired device matches \"nomatch\". See `quarlo device list`.\n");
}

TEST(SessionCommandsStandIn, ARefusedHandOverIsOnlyAWarning) {
  test::TempDir home;
  test::AdminStandIn daemon([](const test::ScriptedRequest& r) {
    if (r.target == "/admin/devices")
      return test::CannedAnswer{200, R"({"devices":[{"id":"3f9a","label":"Pixel","role":"full",
                                          "allowedSessions":["a"]}]})"};
    if (r.target == "/admin/sessions")
      return test::CannedAnswer{201, R"({"id":"h2","roots":["/srv"]})"};
    if (r.target.ends_with("/permissions")) return test::CannedAnswer{400, R"({"error":"no"})"};
    return test::CannedAnswer{200, "{}"};
  });
  auto r = test::run_quarlo(
      {"session", "new", "--name", "h2", "--agent", "shell", "--device", "Pixel", "--folder", "/"},
      {{"HOME", home.path()}, {"PORT", std::to_string(daemon.port())}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Could not give it to \"Pixel\"\n");
  EXPECT_EQ(r.out, "started h2 (shell) in /srv\nopen it here: quarlo session attach h2\n");
  auto seen = daemon.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, R"({"allowedSessions":["a","h2"]})");
}

TEST_F(SessionCommands, QuitAndRenameFindSessionsByName) {
  start_daemon();
  ASSERT_EQ(run({"session", "new", "--name", "q1", "--agent", "shell"}).status, 0);
  auto renamed = run({"session", "rename", "q1", "  build  "});
  EXPECT_EQ(renamed.out, "Renamed q1 to \"build\".\n");
  auto quit = run({"session", "kill", "Build"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "ended Build\n");
  EXPECT_TRUE(live().empty());

  ASSERT_EQ(run({"session", "new", "--name", "build", "--agent", "shell"}).status, 0);
  ASSERT_EQ(run({"session", "new", "--name", "q2", "--agent", "shell"}).status, 0);
  ASSERT_EQ(run({"session", "rename", "q2", "BUILD"}).status, 0);
  ASSERT_EQ(run({"session", "rename", "build", "build"}).status, 0);
  auto both = run({"session", "quit", "Build"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err,
            "quarlo: more than one session is called \"Build\" (build, q2) — use its id\n");
  auto tab = run({"session", "quit", "a\tb"});
  EXPECT_EQ(tab.err, "quarlo: no session called \"a\\tb\" — see `quarlo session list`\n");

  EXPECT_EQ(run({"session", "rename", "q2", "  "}).err, "quarlo: give the session a name\n");
  auto too_long = run({"session", "rename", "q2", std::string(65, 'n')});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.err, "quarlo: that name was not accepted — try a shorter one\n");
  auto api = run({"session", "rename", "q2", "API build"});
  EXPECT_EQ(api.out, "Renamed q2 to \"API build\".\n");

  // A name the daemon refuses on `new` leaves the session started.
  auto refused = run({"session", "new", "--name", std::string(65, 'x'), "--agent", "shell"});
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(std::regex_match(refused.err,
                               std::regex("started, but the name \"x{65}\" was not accepted — it "
                                          "is listed as cli-[a-z0-9]{6}\n")))
      << refused.err;

  // A control character is refused whatever the length, before anything
  // starts, and named as the cause.
  const std::size_t before = live().size();
  const std::string control =
      "quarlo: a session name can't contain control characters, such as a tab or a line break\n";
  for (const std::string name : {"a\tb", "line\nbreak", "bell\x07", "next\xc2\x85line"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto made = run({"session", "new", "--name", name, "--agent", "shell"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, control);
    auto renamed = run({"session", "rename", "q2", name});
    EXPECT_EQ(renamed.status, 1);
    EXPECT_EQ(renamed.err, control);
  }
  EXPECT_EQ(live().size(), before);
}

TEST_F(SessionCommands, WithoutASessionHostProgramNothingCanBeListed) {
  for (auto args : {std::vector<std::string>{"session", "list"},
                    {"session", "attach"},
                    {"session", "rename", "x", "y"}}) {
    auto r = run(args, {{"QUARLO_SESSION_HOST_BIN", home_.path() + "/missing"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quarlo: sessions are not available on this computer — run `quarlo doctor`\n");
  }
}

TEST_F(SessionCommands, AttachChoosesASessionOrAsks) {
  start_daemon({{"SHELL", fake_shell()}});
  auto none = run({"attach"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "quarlo: no sessions — start one with `quarlo session new`, your phone or the app\n");

  const std::string one = home_.path() + "/one";
  const std::string two = home_.path() + "/two";
  std::filesystem::create_directories(one);
  std::filesystem::create_directories(two);
  ASSERT_EQ(run({"session", "new", "--name", "s1", "--agent", "shell", "--folder", one}).status, 0);

  test::TmuxTerminal tmux;
  std::string prefix = "env";
  for (const auto& [k, v] : env())
    if (v) prefix += " " + k + "=" + shell_single_quote(*v);
  const std::string attach = prefix + " " + shell_single_quote(test::quarlo_bin()) +
                             " session attach; echo status=$?; exec sleep 600";
  tmux.open("only", attach, 100, 30);
  ASSERT_TRUE(tmux.wait_screen("only", "To leave and keep it running: press Ctrl-\\ twice."));
  ASSERT_TRUE(tmux.wait_screen("only", "ready>"));
  tmux.keys("only", {"pwd", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("only", canonical(one)));
  tmux.keys("only", {"C-\\", "C-\\"});
  ASSERT_TRUE(tmux.wait_screen("only", "status=0"));
  EXPECT_EQ(live().size(), 1u);

  ASSERT_EQ(run({"session", "new", "--name", "s2", "--agent", "shell", "--folder", two}).status, 0);
  auto from_file = run({"session", "attach"});
  EXPECT_EQ(from_file.status, 1);
  EXPECT_EQ(from_file.out,
            "  1  s1 · shell · " + canonical(one) + "\n  2  s2 · shell · " + canonical(two) + "\n");
  EXPECT_EQ(from_file.err,
            "quarlo: more than one session — name one: `quarlo session attach <session>`\n");

  tmux.open("pick", attach, 100, 30);
  ASSERT_TRUE(tmux.wait_screen("pick", "open which one? [1-2]"));
  EXPECT_NE(tmux.screen("pick").find("  2  s2 · shell · " + canonical(two)), std::string::npos);
  tmux.keys("pick", {"2", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("pick", "ready>"));
  tmux.keys("pick", {"pwd", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("pick", canonical(two)));
  tmux.keys("pick", {"C-\\", "C-\\"});
  ASSERT_TRUE(tmux.wait_screen("pick", "status=0"));

  tmux.open("zero", attach, 100, 30);
  ASSERT_TRUE(tmux.wait_screen("zero", "open which one? [1-2]"));
  tmux.keys("zero", {"0", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("zero", "status=1"));
  EXPECT_NE(tmux.screen("zero").find("quarlo: no session called \"0\" — see `quarlo session list`"),
            std::string::npos);

  // Named, it needs no choice; without a terminal the attach client says so.
  auto named = run({"session", "open", "s2"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err,
            "To leave and keep it running: press Ctrl-\\ twice.\nOpen sessions from a terminal "
            "window.\n");
  EXPECT_EQ(live().size(), 2u);
}

}  // namespace
}  // namespace quarlo::cli
