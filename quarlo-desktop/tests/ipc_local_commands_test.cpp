// The page's login-item, host-label and remote-switch commands through
// `desktop_ipc_harness`, with the program's built-in services, a HOME of
// the test's own and stand-in programs first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc_harness.h"
#include "lib/files.h"

namespace quarlo::test {
namespace {

using nlohmann::json;

constexpr const char* kRefused = "This computer did not allow that change.";
constexpr const char* kNotSaved = "This setting could not be saved. Try again in a moment.";

std::string entry_path(const std::string& home) {
  return home + "/.config/autostart/com.orvane.quarlo.desktop.login.desktop";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void expect_answer(const IpcAnswer& a, bool ok, const json& value) {
  EXPECT_EQ(a.ok, ok) << a.line;
  EXPECT_EQ(a.value, value) << a.line;
}

TEST(IpcLoginItem, SwitchesOnAndOffAndReadsTheFileEachTime) {
  TempDir home;
  const std::string program = ipc_harness_bin();
  ASSERT_EQ(program.find_first_of(" \"`$\\%"), std::string::npos) << "the expected Exec below is quoted plainly";
  auto a = run_ipc_calls({{"launch_at_login"},
                          {"set_launch_at_login", R"({"on":true})"},
                          {"launch_at_login"},
                          {"set_launch_at_login", R"({"on":false})"},
                          {"launch_at_login"},
                          {"set_launch_at_login", R"({"on":false})"},
                          {"set_launch_at_login", R"({"on":true})"}},
                         home.path());
  ASSERT_EQ(a.size(), 7u);
  expect_answer(a[0], true, {{"supported", true}, {"enabled", false}});
  expect_answer(a[1], true, nullptr);
  expect_answer(a[2], true, {{"supported", true}, {"enabled", true}});
  expect_answer(a[3], true, nullptr);
  expect_answer(a[4], true, {{"supported", true}, {"enabled", false}});
  expect_answer(a[5], true, nullptr);  // nothing to remove is no failure
  expect_answer(a[6], true, nullptr);
  EXPECT_EQ(file_text(entry_path(home.path())),
            "[Desktop Entry]\nType=Application\nName=Quarlo\nComment=Start Quarlo when you log in\nExec=\"" + program +
                "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(file_mode(entry_path(home.path())) & 0777, 0644u);
  EXPECT_EQ(a[1].line.find("enabled"), std::string::npos);
  EXPECT_NE(a[0].line.find(R"({"supported":true,"enabled":false})"), std::string::npos) << "key order";
}

TEST(IpcLoginItem, AFolderAtThePathIsNotEnabledAndAFileForTheFolderRefuses) {
  {
    TempDir home;
    ASSERT_TRUE(make_dirs(entry_path(home.path()), 0700));
    auto a = run_ipc_calls({{"launch_at_login"}}, home.path());
    expect_answer(a.at(0), true, {{"supported", true}, {"enabled", false}});
  }
  TempDir home;
  put_file(home.path() + "/.config/autostart", "not a folder");
  auto a = run_ipc_calls({{"set_launch_at_login", R"({"on":true})"}, {"launch_at_login"}}, home.path());
  expect_answer(a.at(0), false, kRefused);
  expect_answer(a.at(1), true, {{"supported", true}, {"enabled", false}});
  EXPECT_EQ(file_text(home.path() + "/.config/autostart"), "not a folder");
}

TEST(IpcHostLabel, TheHostnameProgramsOutputTrimmedElseUnknown) {
  struct Row {
    const char* what;
    std::optional<std::string> script;  // none: no `hostname` at all
    json want;
  };
  const std::vector<Row> rows = {
      {"spaces around", "printf '  box-1\\n'", "box-1"},
      {"only white space", "printf ' \\n\\t '", "unknown-host"},
      {"not UTF-8", "printf '\\377\\376'", "unknown-host"},
      {"a failing exit keeps its output", "printf 'box-2'; exit 4", "box-2"},
      {"no program", std::nullopt, "unknown-host"},
  };
  for (const auto& row : rows) {
    TempDir home;
    IpcHarnessOptions options;
    if (row.script) options.stubs["hostname"] = "#!/bin/sh\n" + *row.script + "\n";
    else options.path_after = "/nonexistent";
    SCOPED_TRACE(row.what);
    auto a = run_ipc_calls({{"default_host_label"}}, home.path(), options);
    expect_answer(a.at(0), true, row.want);
  }
}

TEST(IpcRemoteSwitch, ADamagedSettingsFileSavesNothingForEitherValue) {
  TempDir home;
  const std::string config = home.path() + "/.quarlo/config.json";
  put_file(config, "{");
  auto a = run_ipc_calls({{"tunnel_set", R"({"enabled":true})"}, {"tunnel_set", R"({"enabled":false})"}},
                         home.path());
  expect_answer(a.at(0), false, kNotSaved);
  expect_answer(a.at(1), false, kNotSaved);
  EXPECT_EQ(file_text(config), "{");
  EXPECT_FALSE(exists(home.path() + "/.quarlo/desktop-remote.migrated"));
  EXPECT_FALSE(exists(home.path() + "/.quarlo/desktop-tunnel.enabled"));
}

TEST(IpcPreferences, APreferenceThatCannotBeSavedSaysSoAndTheReadsKeepTheirDefaults) {
  TempDir home;
  put_file(home.path() + "/.quarlo", "not a folder");
  auto a = run_ipc_calls({{"set_crash_reporting", R"({"on":false})"},
                          {"ack_usage_notice"},
                          {"crash_reporting_enabled"},
                          {"usage_notice_pending"}},
                         home.path());
  expect_answer(a.at(0), false, "That setting could not be saved. Please try again.");
  expect_answer(a.at(1), false, "That setting could not be saved. Please try again.");
  expect_answer(a.at(2), true, true);
  expect_answer(a.at(3), true, true);
}

TEST(IpcUpdatePage, NothingOpensBeforeAnUpdateCheck) {
  TempDir home, runs;
  IpcHarnessOptions options;
  options.stubs["xdg-open"] = "#!/bin/sh\nprintf '%s' \"$1\" > " + runs.file("opened") + "\n";
  auto a = run_ipc_calls({{"update_download_open"}}, home.path(), options);
  expect_answer(a.at(0), false, "Check for updates first.");
  EXPECT_FALSE(exists(runs.file("opened")));
}

}  // namespace
}  // namespace quarlo::test
