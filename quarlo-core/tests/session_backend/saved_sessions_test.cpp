// The saved session list on a real data directory: its exact text, modes
// and rename; the reader's refusals; entries kept, replaced and forgotten;
// a damaged file kept aside before a save replaces it; and the command
// lines that restart saved agents.
#include "session_backend/saved_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::file_mode;
using test::file_text;
using test::put_file;

SessionEntry entry(std::string id, std::string created = "2025-01-02T03:04:05Z") {
  SessionEntry e;
  e.id = std::move(id);
  e.cwd = "/work/" + e.id;
  e.roots = {e.cwd};
  e.created_at = std::move(created);
  return e;
}

struct FileStamp {
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::vector<std::string> damaged_copies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.rfind("sessions.json.damaged-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

class SavedSessions : public testing::Test {
 protected:
  std::string path() const { return sessions_json_path(); }
  test::TempHome home_;
};

TEST_F(SavedSessions, TheFileIsExactInDeclaredOrder) {
  SessionEntry full = entry("a1");
  full.name = "build";
  full.agent = "codex";
  full.roots = {"/work/a1", "/work/lib"};
  full.devices = std::vector<std::string>{"phone-1", " phone 2 "};
  SessionEntry bare = entry("b2", "2025-02-03T04:05:06Z");
  bare.roots.clear();
  SessionEntry nobody = entry("c3");
  nobody.devices = std::vector<std::string>{};

  save_session_entries(path(), {full, bare, nobody});
  EXPECT_EQ(file_text(path()),
            "[\n"
            "  {\n"
            "    \"id\": \"a1\",\n"
            "    \"name\": \"build\",\n"
            "    \"agent\": \"codex\",\n"
            "    \"cwd\": \"/work/a1\",\n"
            "    \"roots\": [\n"
            "      \"/work/a1\",\n"
            "      \"/work/lib\"\n"
            "    ],\n"
            "    \"devices\": [\n"
            "      \"phone-1\",\n"
            "      \" phone 2 \"\n"
            "    ],\n"
            "    \"createdAt\": \"2025-01-02T03:04:05Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"b2\",\n"
            "    \"cwd\": \"/work/b2\",\n"
            "    \"roots\": [],\n"
            "    \"createdAt\": \"2025-02-03T04:05:06Z\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"c3\",\n"
            "    \"cwd\": \"/work/c3\",\n"
            "    \"roots\": [\n"
            "      \"/work/c3\"\n"
            "    ],\n"
            "    \"devices\": [],\n"
            "    \"createdAt\": \"2025-01-02T03:04:05Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(file_mode(path()), 0600u);
  EXPECT_EQ(file_mode(parent_path(path())), 0700u);
  EXPECT_EQ(load_session_entries(path()), (std::vector<SessionEntry>{full, bare, nobody}));

  save_session_entries(path(), {});
  EXPECT_EQ(file_text(path()), "[]");
  // Written by rename: no temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(parent_path(path())))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"sessions.json"});
}

TEST_F(SavedSessions, ReadingToleratesNullsAndUnknownMembers) {
  put_file(path(), R"([{"id":"x","name":null,"agent":null,"cwd":"/w","devices":null,
                        "createdAt":"t","extra":{"a":1}}])");
  auto got = load_session_entries(path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "x");
  EXPECT_FALSE(got[0].name);
  EXPECT_FALSE(got[0].agent);
  EXPECT_TRUE(got[0].roots.empty());
  EXPECT_FALSE(got[0].devices);
}

TEST_F(SavedSessions, AnyFaultHidesTheWholeFile) {
  const char* cases[] = {
      "not json",
      R"({"id":"x","cwd":"/w","createdAt":"t"})",
      R"([{"id":"x","cwd":"/w","createdAt":"t"}] [])",
      R"([{"id":"x","cwd":"/w"}])",
      R"([{"id":"x","createdAt":"t"}])",
      R"([{"cwd":"/w","createdAt":"t"}])",
      R"([{"id":"x","cwd":"/w","createdAt":"t","roots":"/w"}])",
      R"([{"id":"x","id":"y","cwd":"/w","createdAt":"t"}])",
      R"([{"id":"ok","cwd":"/w","createdAt":"t"},{"id":"bad","cwd":3,"createdAt":"t"}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    put_file(path(), text);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_session_entries(path()).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sessions.json is not valid; treating it as empty\n");
  }
  std::filesystem::remove(path());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_session_entries(path()).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::filesystem::create_directories(path());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_session_entries(path()).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sessions.json unreadable (Is a directory); treating it as empty\n");
}

TEST_F(SavedSessions, ADamagedFileIsKeptAsideBeforeTheNextSaveReplacesIt) {
  const std::string damaged = R"([{"id":"keep-me","cwd":"/w","createdAt":"t"},{"id":"x"}])";
  put_file(path(), damaged, 0644);
  testing::internal::CaptureStderr();
  store_session_entry(entry("new1"));
  std::string err = testing::internal::GetCapturedStderr();

  auto copies = damaged_copies(home_.data_dir());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(file_text(copies[0]), damaged);
  EXPECT_EQ(file_mode(copies[0]), 0600u);
  EXPECT_EQ(err, "sessions.json is not valid; treating it as empty\n"
                 "sessions: " + path() + " is damaged (missing field `cwd`); kept a copy at " +
                     copies[0] + "\n");
  // The new state alone, and no second copy at the next save.
  EXPECT_EQ(load_session_entries(path()), std::vector<SessionEntry>{entry("new1")});
  store_session_entry(entry("new2"));
  EXPECT_EQ(damaged_copies(home_.data_dir()).size(), 1u);
  EXPECT_EQ(load_session_entries(path()).size(), 2u);
}

TEST_F(SavedSessions, StoringAgainKeepsTheFirstCreationTimeAndPlace) {
  store_session_entry(entry("one", "2025-01-01T00:00:00Z"));
  store_session_entry(entry("two", "2025-01-01T00:00:01Z"));
  SessionEntry renamed = entry("one", "2025-06-06T06:06:06Z");
  renamed.name = "renamed";
  renamed.devices = std::vector<std::string>{"d"};
  store_session_entry(renamed);

  auto got = load_session_entries(path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "one");
  EXPECT_EQ(got[0].name, "renamed");
  EXPECT_EQ(got[0].devices, std::vector<std::string>{"d"});
  EXPECT_EQ(got[0].created_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(got[1].id, "two");
}

TEST_F(SavedSessions, ForgettingRemovesEveryEntryOfTheIdAndOnlyThenWrites) {
  // Two entries of one id can only come from a hand-edited file.
  save_session_entries(path(), {entry("a"), entry("b"), entry("a"), entry("c")});
  forget_session("a");
  auto got = load_session_entries(path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "b");
  EXPECT_EQ(got[1].id, "c");

  const auto before = stamp(path());
  forget_session("not-saved");
  EXPECT_EQ(stamp(path()), before);

  std::filesystem::remove(path());
  forget_session("b");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SavedSessions, NextLiveEntryWalksInFileOrder) {
  std::vector<SessionEntry> all = {entry("a"), entry("b"), entry("c"), entry("d")};
  std::vector<std::string> live = {"d", "b", "zz"};
  std::size_t pos = 0;
  std::vector<std::string> seen;
  while (auto e = next_live_entry(all, pos, live)) seen.push_back(e->id);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "d"}));
  EXPECT_FALSE(next_live_entry(all, pos, live));
}

TEST_F(SavedSessions, RestoreCommandLines) {
  put_file(home_.data_dir() + "/agents.json",
           R"([{"id":"plain","label":"P","command":"plain-agent --go"}])");
  struct Case {
    const char* agent;
    std::optional<std::string> shell;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"codex", "/bin/zsh", "codex resume --last; exec '/bin/zsh'"},
      {"claude", "/opt/it's/sh", "claude --continue; exec '/opt/it'\\''s/sh'"},
      {"gemini", std::nullopt, "gemini; exec '/bin/sh'"},
      {"plain", "", "plain-agent --go; exec ''"},
      {"shell", "/bin/zsh", "/bin/zsh"},
      {"shell", std::nullopt, "/bin/sh"},
      {"nobody", "/bin/zsh", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    test::ScopedEnv shell("SHELL", c.shell);
    EXPECT_EQ(restore_command_line(c.agent), c.want);
  }
  test::ScopedEnv shell("SHELL", "/bin/fish");
  EXPECT_EQ(agent_command("shell"), "/bin/fish");
  EXPECT_EQ(agent_command("plain"), "plain-agent --go");
  EXPECT_EQ(agent_command("codex"), "codex");
  EXPECT_FALSE(agent_command("nobody"));
}

}  // namespace
}  // namespace quarlo
