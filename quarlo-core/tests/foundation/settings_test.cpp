// Settings: the value-to-variable conversion, the start-up export, the view,
// patch validation and the update with its file, variables and audit entry.
#include "foundation/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/audit.h"
#include "foundation/home.h"
#include "lib/env.h"
#include "lib/files.h"
#include "foundation/reach.h"
#include "support/json_text.h"
#include "support/audit_entries.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using json::Json;
using test::parse_json;
using test::file_text;
using test::put_file;

class SettingsTest : public testing::Test {
 protected:
  test::TempHome home;
  test::SettingsEnv env;
};

TEST(SettingValueToEnv, EachJsonTypeGivesItsText) {
  struct Case {
    std::string json;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"true", "1"},
      {"false", "0"},
      {"5", "5"},
      {"2.5", "2.5"},
      {"-3", "-3"},
      {"\"  yes \\t\"", "yes"},
      {"\"\\u00a0 x \\u2003\"", "x"},  // Unicode white space trims too
      {"\"   \"", std::nullopt},
      {"\"\"", std::nullopt},
      {"[\"/a\", \"/b\"]", "/a,/b"},
      {"[\" /a \", 3000, null, {}, \"\", \"  \", true, \"/b\"]", "/a,3000,/b"},
      {"[]", std::nullopt},
      {"[null, false]", std::nullopt},
      {"null", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(setting_value_to_env(parse_json(c.json)), c.text) << c.json;
  // An environment cannot hold a NUL byte: such a text is unusable.
  EXPECT_EQ(setting_value_to_env(Json(std::string("a\0b", 3))), std::nullopt);
  EXPECT_EQ(setting_value_to_env(Json::array({std::string("a\0b", 3), "/c"})), "/c");
}

TEST_F(SettingsTest, BoolSettingPrefersTheFileThenTheVariableThenTheDefault) {
  Json file = parse_json(R"({"audit": false, "allowWrite": "yes"})");
  test::ScopedEnv audit_var("QUARLO_AUDIT", "1");
  EXPECT_FALSE(bool_setting(file, "audit", "QUARLO_AUDIT", true)) << "the file's boolean wins";

  struct Case {
    std::optional<std::string> var;
    bool expected;
  };
  const Case cases[] = {{std::nullopt, true}, {"1", true},    {" on ", true},  {"yes", true},
                        {"true", true},       {"TRUE", false}, {"On", false}, {"", false},
                        {"0", false},         {"no", false}};
  for (const auto& c : cases) {
    test::ScopedEnv v("QUARLO_ALLOW_WRITE", c.var);
    // A string in the file is not a boolean: the variable decides.
    EXPECT_EQ(bool_setting(file, "allowWrite", "QUARLO_ALLOW_WRITE", true), c.expected)
        << c.var.value_or("(unset)");
  }
  test::ScopedEnv bad("QUARLO_ALLOW_WRITE", std::string("\xff"));
  EXPECT_FALSE(bool_setting(file, "allowWrite", "QUARLO_ALLOW_WRITE", false))
      << "a value that is not text counts as unset";
}

TEST_F(SettingsTest, ExportSetsOnlyUnsetVariablesAndNamesThem) {
  put_file(config_json_path(), R"({
    "hostLabel": "  studio  ",
    "allowWrite": false,
    "previewPorts": "3000, 4000",
    "audit": true,
    "allowedRoots": [" /a ", "/b"],
    "restoreAgents": true,
    "uploadMaxAgeDays": 0,
    "keepAwake": null,
    "usageReport": "yes",
    "remote": true,
    "somethingElse": 1
  })");
  test::ScopedEnv given_empty("QUARLO_AUDIT", "");
  test::ScopedEnv given("QUARLO_USAGE_REPORT", "0");

  testing::internal::CaptureStdout();
  const auto applied = export_config_to_env();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(applied, (std::vector<std::string>{"QUARLO_HOST_LABEL", "QUARLO_ALLOW_WRITE",
                                               "QUARLO_PREVIEW_PORTS", "QUARLO_ALLOWED_ROOTS",
                                               "QUARLO_RESTORE_AGENTS",
                                               "QUARLO_UPLOAD_MAX_AGE_DAYS"}));
  EXPECT_EQ(out, "") << "the caller says what was applied";
  EXPECT_EQ(env_get("QUARLO_HOST_LABEL"), "studio");
  EXPECT_EQ(env_get("QUARLO_ALLOW_WRITE"), "0");
  EXPECT_EQ(env_get("QUARLO_PREVIEW_PORTS"), "3000, 4000");
  EXPECT_EQ(env_get("QUARLO_ALLOWED_ROOTS"), "/a,/b");
  EXPECT_EQ(env_get("QUARLO_RESTORE_AGENTS"), "1");
  EXPECT_EQ(env_get("QUARLO_UPLOAD_MAX_AGE_DAYS"), "0");
  EXPECT_EQ(env_get("QUARLO_AUDIT"), "") << "a variable set to an empty text keeps it";
  EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), "0") << "whoever started the daemon wins";
  EXPECT_EQ(env_get("QUARLO_KEEP_AWAKE"), std::nullopt) << "null has no text";
}

TEST_F(SettingsTest, ExportOfAFileThatIsMissingDamagedOrNotAnObject) {
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> out;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, {}, ""},
      {"{\"hostLabel\": ", {}, "config.json is not valid JSON; ignoring it\n"},
      {"{\"a\": 1, \"a\": 2}", {}, "config.json is not valid JSON; ignoring it\n"},
      {"[{\"hostLabel\": \"x\"}]", {}, ""},
      {"{\"restoreAgents\": \"yes\"}", {"QUARLO_RESTORE_AGENTS"}, ""},
  };
  for (const auto& c : cases) {
    ::unlink(config_json_path().c_str());
    if (c.file) put_file(config_json_path(), *c.file);
    test::ScopedEnv a("QUARLO_RESTORE_AGENTS", std::nullopt);
    test::ScopedEnv b("QUARLO_HOST_LABEL", std::nullopt);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(export_config_to_env(), c.out) << c.file.value_or("(missing)");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.file.value_or("(missing)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.file.value_or("(missing)");
    EXPECT_EQ(env_get("QUARLO_HOST_LABEL"), std::nullopt);
    if (!c.out.empty()) {
      EXPECT_EQ(env_get("QUARLO_RESTORE_AGENTS"), "yes");
    }
  }
}

TEST_F(SettingsTest, ViewWithNothingSetShowsTheDefaults) {
  EXPECT_EQ(settings_json(), parse_json(R"({
    "allowScreenCapture": false, "allowWrite": true, "allowedRoots": [], "audit": true,
    "hostLabel": null, "keepAwake": "on-ac-only", "keepAwakeHoldMinutes": 30,
    "keepAwakeMode": "activity", "previewPorts": [], "relayPlaintext": "refuse",
    "usageReport": true})"));
}

TEST_F(SettingsTest, ViewReadsTheFileThenTheVariables) {
  put_file(config_json_path(), R"({
    "hostLabel": "   ", "allowWrite": false, "audit": "off", "previewPorts": "3000",
    "restoreAgents": true, "uploadMaxAgeDays": 3})");
  test::ScopedEnv label("QUARLO_HOST_LABEL", "from-variable");
  test::ScopedEnv audit("QUARLO_AUDIT", "off");
  test::ScopedEnv ports("QUARLO_PREVIEW_PORTS", " 3000, +4000,, -1, 5x, 99999999999999999999, 8080 ");
  test::ScopedEnv relay("QUARLO_RELAY_PLAINTEXT", " ALLOW ");
  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "/srv/a,~/code");
  test::ScopedEnv keep("QUARLO_KEEP_AWAKE", " off ");
  test::ScopedEnv hold("QUARLO_KEEP_AWAKE_HOLD_MINUTES", "+45");
  Json view = settings_json();
  EXPECT_EQ(view["hostLabel"], nullptr) << "a blank label in the file hides the variable";
  EXPECT_EQ(view["allowWrite"], false);
  EXPECT_EQ(view["audit"], false) << "a string in the file is not a boolean";
  EXPECT_EQ(view["previewPorts"], parse_json("[3000, 4000, 8080]"));
  EXPECT_EQ(view["relayPlaintext"], "allow");
  EXPECT_EQ(view["allowedRoots"], Json::array({"/srv/a", home.path() + "/code"}));
  EXPECT_EQ(view["keepAwake"], "off");
  EXPECT_EQ(view["keepAwakeHoldMinutes"], 45);
  EXPECT_EQ(view.size(), 11u);
  EXPECT_FALSE(view.contains("restoreAgents"));
  EXPECT_FALSE(view.contains("uploadMaxAgeDays"));

  put_file(config_json_path(), R"({"hostLabel": " desk ", "previewPorts": [3000, -1, 2.5, "80", 0]})");
  view = settings_json();
  EXPECT_EQ(view["hostLabel"], " desk ") << "shown as stored";
  EXPECT_EQ(view["previewPorts"], parse_json("[3000, 0]")) << "the file's array hides the variable";
  put_file(config_json_path(), R"({"previewPorts": []})");
  EXPECT_EQ(settings_json()["previewPorts"], Json::array());
  put_file(config_json_path(), "not json");
  EXPECT_EQ(settings_json()["hostLabel"], "from-variable") << "a damaged file reads as empty";
}

TEST(ValidateSettingsPatch, AcceptsAndRefusesWithTheExactReply) {
  struct Case {
    std::string patch;
    std::string field;  // empty: accepted
    std::string message;
  };
  const std::string roots_shape = "must be an array of absolute paths, without commas or newlines";
  const std::string minutes = "must be a whole number of minutes from 1 to 1440";
  const Case cases[] = {
      {R"({})", "", ""},
      {R"({"hostLabel": null, "allowWrite": "x", "previewPorts": {}, "restoreAgents": 3})", "", ""},
      {R"({"allowedRoots": []})", "", ""},
      {R"({"allowedRoots": ["~", "/srv", "C:/work", "d:\\x", "~/code"]})", "", ""},
      {R"({"allowedRoots": "/srv"})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": ["/a,/b"]})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": [""]})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": ["  "]})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": ["/a\nb"]})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": [7]})", "allowedRoots", roots_shape},
      {R"({"allowedRoots": [" /srv"]})", "allowedRoots", "\" /srv\" must be an absolute path (or ~/...)"},
      {R"({"allowedRoots": ["relative/x", "/a,b"]})", "allowedRoots",
       "\"relative/x\" must be an absolute path (or ~/...)"},
      {R"({"relayPlaintext": "allow"})", "", ""},
      {R"({"relayPlaintext": "Allow"})", "relayPlaintext", "must be allow or refuse"},
      {R"({"relayPlaintext": " refuse"})", "relayPlaintext", "must be allow or refuse"},
      {R"({"keepAwake": " off "})", "", ""},
      {R"({"keepAwake": "ON"})", "keepAwake", "must be on, off or on-ac-only"},
      {R"({"keepAwake": true})", "keepAwake", "must be on, off or on-ac-only"},
      {R"({"keepAwakeMode": "always "})", "", ""},
      {R"({"keepAwakeMode": "never"})", "keepAwakeMode", "must be activity or always"},
      {R"({"keepAwakeHoldMinutes": 1440})", "", ""},
      {R"({"keepAwakeHoldMinutes": 1})", "", ""},
      {R"({"keepAwakeHoldMinutes": 0})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": 1441})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": 30.5})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": 30.0})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": 3e1})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": -1})", "keepAwakeHoldMinutes", minutes},
      {R"({"keepAwakeHoldMinutes": "30"})", "keepAwakeHoldMinutes", minutes},
      {R"({"usageReport": false})", "", ""},
      {R"({"usageReport": 0})", "usageReport", "must be true or false"},
      // The first failing check decides, in the fixed order.
      {R"({"usageReport": 1, "allowedRoots": 1})", "allowedRoots", roots_shape},
      {R"({"keepAwakeHoldMinutes": 0, "relayPlaintext": "x"})", "relayPlaintext",
       "must be allow or refuse"},
  };
  for (const auto& c : cases) {
    auto reply = validate_settings_patch(parse_json(c.patch));
    if (c.field.empty()) {
      EXPECT_FALSE(reply) << c.patch << " -> " << (reply ? reply->body_text() : "");
      continue;
    }
    ASSERT_TRUE(reply) << c.patch;
    EXPECT_EQ(reply->status, 400u);
    Json expected = {{"error", "invalid config"},
                     {"fields", Json::array({Json{{"field", c.field}, {"message", c.message}}})}};
    EXPECT_EQ(reply->body, expected) << c.patch;
  }
  auto r = validate_settings_patch(parse_json(R"({"allowedRoots": [""]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_text(),
            R"({"error":"invalid config","fields":[{"field":"allowedRoots","message":"must be an array of absolute paths, without commas or newlines"}]})");
}

TEST(JsonObjectChanges, ReportsChangedAndNewMembersOnly) {
  Json before = parse_json(R"({"a": 1, "b": "x", "gone": true, "n": 1, "list": [1, 2]})");
  Json after = parse_json(R"({"a": 1, "b": "y", "new": null, "fresh": 0, "n": 1.0, "list": [1, 2]})");
  EXPECT_EQ(json_object_changes(before, after), parse_json(R"({
    "b": {"from": "x", "to": "y"},
    "fresh": {"from": null, "to": 0},
    "n": {"from": 1, "to": 1.0}})"))
      << "1 and 1.0 differ; a new null equals a missing value; members only before are not "
         "reported";
  EXPECT_TRUE(json_object_changes(after, after).empty());
}

TEST_F(SettingsTest, UpdateWritesTheFileSetsTheVariablesAndRecordsTheChange) {
  put_file(config_json_path(), R"({"remote": true, "zzz": {"kept": 1}, "hostLabel": "old"})");
  test::ScopedEnv label("QUARLO_HOST_LABEL", "old");
  test::ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "/old");
  Wakeup wake;

  Json patch = parse_json(R"({
    "hostLabel": null, "allowedRoots": [" /srv/a ", "/srv/b"], "previewPorts": [3000],
    "usageReport": false, "remote": false, "keepAwakeMode": " always "})");
  Json view = *update_settings(patch, "token", "full", &wake);

  EXPECT_EQ(file_text(config_json_path()), R"({
  "allowedRoots": [
    "/srv/a",
    "/srv/b"
  ],
  "hostLabel": null,
  "keepAwakeMode": " always ",
  "previewPorts": [
    3000
  ],
  "remote": false,
  "usageReport": false,
  "zzz": {
    "kept": 1
  }
})");
  EXPECT_EQ(env_get("QUARLO_HOST_LABEL"), std::nullopt) << "null removes the variable";
  EXPECT_EQ(env_get("QUARLO_ALLOWED_ROOTS"), "/srv/a,/srv/b");
  EXPECT_EQ(env_get("QUARLO_PREVIEW_PORTS"), "3000");
  EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), "0");
  EXPECT_EQ(env_get("QUARLO_KEEP_AWAKE_MODE"), "always");
  EXPECT_TRUE(wake.wait_for(std::chrono::seconds(0))) << "a keepAwake key wakes the controller";
  EXPECT_EQ(view, settings_json());
  EXPECT_EQ(view["keepAwakeMode"], "always");

  auto entries = test::audit_entries_of(AuditKind::kConfigChange);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].actor, "token");
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_EQ(entries[0].session, std::nullopt);
  EXPECT_EQ(entries[0].detail, parse_json(R"({"changes": {
    "allowedRoots": {"from": ["/old"], "to": ["/srv/a", "/srv/b"]},
    "hostLabel": {"from": "old", "to": null},
    "keepAwakeMode": {"from": "activity", "to": "always"},
    "previewPorts": {"from": [], "to": [3000]},
    "usageReport": {"from": true, "to": false}}})"));
}

// `quarlo remote on|off` and the daemon's settings update rewrite the same
// file; neither may lose the other's change. Each thread opens the lock
// file itself, as two processes do.
TEST_F(SettingsTest, TheRemoteSwitchAndTheSettingsUpdateLoseNothing) {
  Wakeup wake;
  std::jthread remote([] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(set_remote_switch(i % 2 == 1));
  });
  for (int i = 0; i < 100; ++i) {
    Json patch = Json::object();
    patch["hostLabel"] = "label-" + std::to_string(i);
    ASSERT_TRUE(update_settings(patch, "token", "full", &wake));
  }
  remote.join();
  auto file = load_config_json(file_text(config_json_path()));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["hostLabel"], "label-99");
  EXPECT_EQ((*file)["remote"], true);
  EXPECT_EQ(test::file_mode(data_file("config.json.lock")) & 0777, 0600u);
}

TEST_F(SettingsTest, UpdateThatChangesNothingShownWritesNoEntry) {
  test::ScopedEnv write("QUARLO_ALLOW_WRITE", "1");
  Wakeup wake;
  (void)update_settings(parse_json(R"({"allowWrite": true})"), "token", "full", &wake);
  (void)update_settings(parse_json(R"({"remote": true})"), "token", "full", &wake);
  (void)update_settings(Json::object(), "token", "full", &wake);
  EXPECT_EQ(file_text(config_json_path()), "{\n  \"allowWrite\": true,\n  \"remote\": true\n}");
  EXPECT_EQ(env_get("QUARLO_ALLOW_WRITE"), "1") << "the variable is set again all the same";
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kConfigChange).empty());
  EXPECT_FALSE(wake.wait_for(std::chrono::seconds(0))) << "no keepAwake key, no wake-up";
}

TEST_F(SettingsTest, TurningAuditOffIsRecordedThenTheSwitchFollows) {
  (void)update_settings(parse_json(R"({"audit": false})"), "token", "full", nullptr);
  EXPECT_EQ(env_get("QUARLO_AUDIT"), "0");
  EXPECT_FALSE(audit_enabled());
  auto all = test::all_audit_entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, AuditKind::kConfigChange);
  EXPECT_EQ(all[0].detail, parse_json(R"({"changes": {"audit": {"from": true, "to": false}}})"));
  EXPECT_EQ(all[1].kind, AuditKind::kAuditOff);
  EXPECT_EQ(all[1].detail, parse_json(R"({"source": "config"})"));
  EXPECT_EQ(file_text(audit_dir() + "/.recording"), "off");
}

TEST_F(SettingsTest, UpdateCopiesADamagedFileAsideBeforeReplacingIt) {
  for (std::string damaged : {"{\"hostLabel\": ", "[1, 2]"}) {
    std::filesystem::remove_all(home.data_dir());
    put_file(config_json_path(), damaged);
    testing::internal::CaptureStderr();
    (void)update_settings(parse_json(R"({"usageReport": true})"), "token", "full", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_text(config_json_path()), "{\n  \"usageReport\": true\n}");
    std::string copy;
    for (const auto& e : std::filesystem::directory_iterator(home.data_dir()))
      if (e.path().filename().string().rfind("config.json.damaged-", 0) == 0) copy = e.path();
    ASSERT_FALSE(copy.empty()) << damaged;
    EXPECT_EQ(file_text(copy), damaged) << "nothing the user had is lost";
    EXPECT_NE(err.find("config: " + config_json_path() + " is damaged"), std::string::npos) << err;
  }
}

TEST_F(SettingsTest, UpdateKeepsASymbolicLinkAndTheTargetsMode) {
  test::TempDir elsewhere;
  std::string target = elsewhere.file("my-config.json");
  put_file(target, R"({"hostLabel": "linked"})", 0640);
  ASSERT_TRUE(ensure_data_dir());
  ASSERT_EQ(::symlink(target.c_str(), config_json_path().c_str()), 0);

  (void)update_settings(parse_json(R"({"allowScreenCapture": true})"), "token", "full", nullptr);

  struct stat st {};
  ASSERT_EQ(::lstat(config_json_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link survives";
  EXPECT_EQ(file_text(target), "{\n  \"allowScreenCapture\": true,\n  \"hostLabel\": \"linked\"\n}");
  EXPECT_EQ(test::file_mode(target), 0640u);
  EXPECT_EQ(settings_json()["allowScreenCapture"], true);
}

// The file is written first; when that fails nothing changes, so the
// caller never reports a change that would vanish at the next start.
TEST_F(SettingsTest, AFailedWriteChangesNothingAndSaysWhy) {
  const auto before = env_get("QUARLO_USAGE_REPORT");
  const Json view_before = settings_json();
  // config.json taken by a folder: nothing can be renamed over it.
  ASSERT_TRUE(make_dirs(config_json_path() + "/inside", 0700));
  testing::internal::CaptureStderr();
  auto updated = update_settings(parse_json(R"({"usageReport": false})"), "token", "full", nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "could not save config.json: Is a directory");
  EXPECT_NE(err.find("config: could not save config.json: "), std::string::npos) << err;
  EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), before) << "the variable stays as it was";
  EXPECT_TRUE(std::filesystem::is_directory(config_json_path() + "/inside"));
  EXPECT_EQ(settings_json(), view_before);
  EXPECT_TRUE(test::audit_entries_of(AuditKind::kConfigChange).empty());

  // A home in which the data directory cannot be made at all.
  test::TempDir other;
  test::put_file(other.file("home"), "a file, not a folder");
  test::ScopedEnv home_var("HOME", other.file("home"));
  testing::internal::CaptureStderr();
  updated = update_settings(parse_json(R"({"usageReport": false})"), "token", "full", nullptr);
  err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().rfind("could not save config.json: ", 0), 0u) << updated.error();
  EXPECT_EQ(env_get("QUARLO_USAGE_REPORT"), before);
}

TEST_F(SettingsTest, ConcurrentUpdatesNeverLoseAMember) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int k = 0; k < 5; ++k)
        (void)update_settings(Json{{"t" + std::to_string(i) + "-" + std::to_string(k), k}},
                              "token", "full", nullptr);
    });
  }
  for (auto& t : threads) t.join();
  auto file = load_config_json(file_text(config_json_path()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 40u) << "every read-modify-write saw the one before it";
}

TEST_F(SettingsTest, RemoteSwitchRefusesADamagedFile) {
  ASSERT_TRUE(set_remote_switch(true));
  EXPECT_EQ(file_text(config_json_path()), "{\n  \"remote\": true\n}");
  put_file(config_json_path(), R"({"usageReport": false, "remote": true})");
  ASSERT_TRUE(set_remote_switch(false));
  EXPECT_EQ(file_text(config_json_path()), "{\n  \"remote\": false,\n  \"usageReport\": false\n}");
  put_file(config_json_path(), "{oops");
  auto r = set_remote_switch(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the settings file is damaged; fix or remove it first");
  EXPECT_EQ(file_text(config_json_path()), "{oops");
}

}  // namespace
}  // namespace quarlo
