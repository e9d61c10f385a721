// Agent definitions: the built-ins and their merge with agents.json, the
// installed check through a recording stand-in for the user's shell, the
// agent kind of an argument vector, and the two listing routes on a real
// daemon.
#include "session_backend/agents.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "auth/device_store.h"
#include "lib/files.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/fake_time.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;

std::vector<AgentDef> builtins_with_shell(const std::string& shell) {
  return {{"claude", "Claude Code", "claude", "claude --continue"},
          {"codex", "Codex CLI", "codex", "codex resume --last"},
          {"gemini", "Gemini CLI", "gemini", std::nullopt},
          {"shell", "Shell", shell, std::nullopt}};
}

TEST(AgentList, BuiltInsWithoutAFileAndTheShellFromSHELL) {
  test::TempHome home;
  {
    test::ScopedEnv shell("SHELL", "/bin/zsh");
    EXPECT_EQ(load_agents(), builtins_with_shell("/bin/zsh"));
  }
  {
    test::ScopedEnv shell("SHELL", "");
    EXPECT_EQ(load_agents(), builtins_with_shell(""));
  }
  {
    test::ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_EQ(load_agents(), builtins_with_shell("/bin/sh"));
  }
  {
    test::ScopedEnv shell("SHELL", "/bin/\xff");
    EXPECT_EQ(load_agents(), builtins_with_shell("/bin/sh"));
  }
}

TEST(AgentList, FileEntriesReplaceInPlaceOrAppend) {
  test::ScopedEnv shell("SHELL", "/bin/bash");
  struct Case {
    const char* name;
    const char* file;
    std::vector<AgentDef> want;
  };
  auto base = builtins_with_shell("/bin/bash");
  auto with = [&](auto edit) {
    auto v = base;
    edit(v);
    return v;
  };
  const Case cases[] = {
      {"replace codex, append aider",
       R"([{"id":"codex","label":"My Codex","command":"codex --fast"},
           {"id":"aider","label":"Aider","command":"aider","resumeCommand":"aider --restore","x":1}])",
       with([](auto& v) {
         v[1] = {"codex", "My Codex", "codex --fast", std::nullopt};
         v.push_back({"aider", "Aider", "aider", "aider --restore"});
       })},
      {"an unusable id is dropped alone",
       R"([{"id":"my agent","label":"A","command":"a"},{"id":"","label":"B","command":"b"},
           {"id":"ok-1_x","label":"C","command":"","resumeCommand":null}])",
       with([](auto& v) { v.push_back({"ok-1_x", "C", "", std::nullopt}); })},
      {"the later of two new entries wins at the earlier's place",
       R"([{"id":"x","label":"first","command":"one"},{"id":"y","label":"Y","command":"y"},
           {"id":"x","label":"second","command":"two"}])",
       with([](auto& v) {
         v.push_back({"x", "second", "two", std::nullopt});
         v.push_back({"y", "Y", "y", std::nullopt});
       })},
      {"letter case makes another id", R"([{"id":"Claude","label":"C","command":"c"}])",
       with([](auto& v) { v.push_back({"Claude", "C", "c", std::nullopt}); })},
      {"claude without a resume command loses it",
       R"([{"id":"claude","label":"Claude","command":"claude"}])",
       with([](auto& v) { v[0].resume_command.reset(); v[0].label = "Claude"; })},
      {"a missing label voids the file", R"([{"id":"a","command":"a"}])", base},
      {"an object at the top voids the file", R"({"id":"a","label":"A","command":"a"})", base},
      {"a member given twice voids the file",
       R"([{"id":"a","label":"A","command":"a","command":"b"}])", base},
      {"a wrong type voids the file", R"([{"id":"a","label":"A","command":7}])", base},
      {"text after the array voids the file", R"([] x)", base},
      {"not JSON", "{{", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_agents_file(c.file), c.want);
  }
}

TEST(AgentList, TheFileIsReadAtEveryUse) {
  test::TempHome home;
  test::ScopedEnv shell("SHELL", "/bin/sh");
  test::put_file(agents_json_path(), R"([{"id":"aider","label":"Aider","command":"aider"}])");
  ASSERT_EQ(load_agents().size(), 5u);
  EXPECT_EQ(find_agent("aider")->command, "aider");
  test::put_file(agents_json_path(), "[");
  EXPECT_EQ(load_agents(), builtins_with_shell("/bin/sh"));
  EXPECT_FALSE(find_agent("aider"));
}

TEST(CommandWords, FirstWordAtUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"claude", "claude"},
      {"  node   /x/y.js --z", "node"},
      {"\t\xe2\x80\x83" "aider\xc2\xa0--yes", "aider"},  // em space, no-break space
      {"   ", ""},
      {"", ""},
  };
  for (auto [command, word] : cases) EXPECT_EQ(first_command_word(command), word) << command;
}

// A stand-in for the user's login shell: records the script it is given,
// then runs it with the inherited PATH (a real login shell would reset it
// from the profile). A script that names "hang" never ends.
class ShellProbe : public testing::Test {
 protected:
  ShellProbe() {
    test::put_file(dir_.file("shell"),
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$2\" >> " + calls_path() + "\n"
                   "case \"$2\" in *hang*) echo $$ > " + dir_.file("hung.pid") +
                       "; exec sleep 60;; esac\n"
                   "exec /bin/sh -c \"$2\"\n",
                   0700);
  }
  std::string calls_path() const { return dir_.file("calls"); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    auto text = test::file_text(calls_path());
    if (text == "(missing)") return out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  test::TempDir dir_;
  test::ScopedEnv shell_{"SHELL", dir_.file("shell")};
};

TEST_F(ShellProbe, NamesAreProbedByTheirFirstWordQuotedForTheShell) {
  test::FakeTime t;
  CommandProbe probe(t.monotonic());
  EXPECT_TRUE(probe.available("  sh   -c  'exit 3'"));
  EXPECT_FALSE(probe.available("quarlo-no-such-program-42 --x"));
  EXPECT_FALSE(probe.available("it's"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "command -v 'sh' >/dev/null 2>&1",
                         "command -v 'quarlo-no-such-program-42' >/dev/null 2>&1",
                         "command -v 'it'\\''s' >/dev/null 2>&1",
                     }));
}

TEST_F(ShellProbe, BlankCommandsAndAbsolutePathsStartNoShell) {
  test::FakeTime t;
  CommandProbe probe(t.monotonic());
  test::put_file(dir_.file("not-executable"), "x", 0600);
  EXPECT_FALSE(probe.available(""));
  EXPECT_FALSE(probe.available(" \t "));
  EXPECT_FALSE(probe.available(dir_.file("missing") + " --flag"));
  EXPECT_TRUE(probe.available(dir_.file("not-executable")));
  EXPECT_TRUE(probe.available(dir_.path()));  // any kind of object
  EXPECT_TRUE(calls().empty());
}

TEST_F(ShellProbe, AnswersAreKeptThirtySecondsPerName) {
  test::FakeTime t;
  CommandProbe probe(t.monotonic());
  EXPECT_TRUE(probe.available("sh"));
  EXPECT_FALSE(probe.available("quarlo-no-such-program-42"));
  t.advance(std::chrono::seconds(29));
  EXPECT_TRUE(probe.available("sh -x"));
  EXPECT_FALSE(probe.available("quarlo-no-such-program-42"));
  EXPECT_EQ(calls().size(), 2u);
  t.advance(std::chrono::seconds(1));
  EXPECT_TRUE(probe.available("sh"));
  EXPECT_FALSE(probe.available("quarlo-no-such-program-42"));
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(ShellProbe, AHungShellIsKilledAndReapedAfterFiveSeconds) {
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_command_word("hang"));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(5));
  auto pid_text = test::file_text(dir_.file("hung.pid"));
  ASSERT_NE(pid_text, "(missing)");
  // Reaped, not left as a zombie: the process id no longer exists.
  EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ShellProbe, NoShellMeansNotInstalled) {
  test::ScopedEnv none("SHELL", dir_.file("no-shell"));
  test::FakeTime t;
  CommandProbe probe(t.monotonic());
  EXPECT_FALSE(probe.available("sh"));
}

TEST(AgentKinds, FromArgumentVectors) {
  using V = std::vector<std::string>;
  const std::pair<V, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"node"}, std::nullopt},
      {{"/usr/local/bin/claude", "--resume"}, "claude"},
      {{"C:/Tools/Claude.exe"}, "claude"},
      {{"node", "/opt/lib/codex.js"}, "codex"},
      {{"node", "--inspect", "/x/gemini.mjs"}, "gemini"},
      {{"python3.11", "-m", "aider"}, "aider"},
      {{"python3", "-m", "aider"}, "aider"},
      {{"pythonx", "aider"}, std::nullopt},
      {{"/home/u/bin/QWEN"}, "qwen"},
      {{"opencode.exe"}, "opencode"},
      {{"agy.py"}, "agy"},
      {{"npx", "claude"}, std::nullopt},
      {{"bun", "x", "gemini"}, std::nullopt},
      {{"deno", "-A", "-q"}, std::nullopt},
      {{"nodejs", "", "claude"}, std::nullopt},  // an empty argument is the script
      {{"/usr/bin/"}, std::nullopt},
  };
  for (const auto& [argv, want] : cases) {
    std::string shown;
    for (const auto& a : argv) shown += "[" + a + "]";
    EXPECT_EQ(agent_kind_from_argv(argv), want) << shown;
  }
}

TEST(AgentKinds, ProgramNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/Codex.JS", "codex"}, {".js", ""},      {".py", ""},          {"x.py", "x"},  
      {"ab.py", "ab"},            {"a.exe", "a"},   {"a.b.cjs", "a.b"},   {"dir/", ""},
      {"tool.js.exe", "tool.js"}, {"PLAIN", "plain"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(agent_program_name(path), name) << path;
}

// The two listing routes on the real daemon, with the recording shell.
class AgentRoutes : public ShellProbe {
 protected:
  AgentRoutes() {
    test::ScopedEnv env("HOME", home_.path());
    DeviceTable t;
    DeviceRecord r;
    r.id = "phone-1";
    r.createdAt = "2024-01-01T00:00:00Z";
    r.publicKey = test::DeviceKey(31).public_text();
    r.permissions.role = Role::kView;
    t.devices[r.id] = r;
    EXPECT_TRUE(save_device_keys(t));
  }
  void start() {
    daemon_ = std::make_unique<test::DaemonProcess>(
        home_.path(), test::DaemonProcess::Options{
                        .env = {{"SHELL", dir_.file("shell")}, {"PATH", "/usr/bin:/bin"}}});
    token_ = daemon_->admin_token();
  }
  test::HttpReply phone_get(const std::string& path) {
    return test::http_get(daemon_->port(), path,
                          test::DeviceKey(31).signed_headers("phone-1", "GET", path,
                                                             test::now_ms_text(),
                                                             test::next_nonce()));
  }
  test::HttpReply admin_get(const std::string& path) {
    return test::http_get(daemon_->port(), path, {{"Authorization", "Bearer " + token_}});
  }

  test::TempDir home_;
  std::unique_ptr<test::DaemonProcess> daemon_;
  std::string token_;
};

TEST_F(AgentRoutes, PhonesAndTheAdministratorGetTheSameList) {
  test::put_file(home_.path() + "/.quarlo/agents.json",
                 R"([{"id":"codex","label":"Codex","command":"sh -c codex"},
                     {"id":"aider","label":"Aider","command":")" +
                     dir_.file("shell") + R"( aider"}])");
  start();
  const std::string want =
      R"({"agents":[{"id":"claude","label":"Claude Code","installed":false},)"
      R"({"id":"codex","label":"Codex","installed":true},)"
      R"({"id":"gemini","label":"Gemini CLI","installed":false},)"
      R"({"id":"shell","label":"Shell","installed":true},)"
      R"({"id":"aider","label":"Aider","installed":true}]})";
  auto phone = phone_get("/agents");
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(phone.header("content-type"), "application/json");
  EXPECT_EQ(phone.body, want);
  auto admin = admin_get("/admin/agents");
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body, want);

  // A damaged file leaves the built-ins.
  test::put_file(home_.path() + "/.quarlo/agents.json", R"([{"id":"codex"}])");
  auto plain = test::parse_json(phone_get("/agents").body);
  ASSERT_EQ(plain["agents"].size(), 4u);
  EXPECT_EQ(plain["agents"][1]["label"], "Codex CLI");
}

TEST_F(AgentRoutes, RefusedCallers) {
  start();
  auto bare = test::http_get(daemon_->port(), "/agents");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(test::http_get(daemon_->port(), "/agents", {{"Authorization", "Bearer " + token_}})
                .status,
            401);
  EXPECT_EQ(test::http_get(daemon_->port(), "/admin/agents").status, 401);
  auto signed_admin = test::http_get(
      daemon_->port(), "/admin/agents",
      test::DeviceKey(31).signed_headers("phone-1", "GET", "/admin/agents", test::now_ms_text(),
                                         test::next_nonce()));
  EXPECT_EQ(signed_admin.status, 401);
  // No probe ran for a refused caller.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quarlo
