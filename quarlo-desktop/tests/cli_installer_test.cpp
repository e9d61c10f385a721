// The command-line tool's link: link folders of the test's own, a shipped
// program in a fake application folder, and a fake login shell that prints
// the PATH the row chooses.
#include "quarlo-desktop/src/lib/cli_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/files.h"
#include "quarlo-desktop/src/lib/desktop_context.h"
#include "quarlo-desktop/src/lib/desktop_logs.h"
#include "quarlo-desktop/src/lib/desktop_services.h"
#include "session_host/spawn_env.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

using Lines = std::vector<std::string>;
using desktop::CliLinkFolder;

std::optional<std::string> link_of(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Anything at all, a dangling link too.
bool holds_anything(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

class CliInstaller : public testing::Test {
 protected:
  CliInstaller() {
    put_file(shipped_, "#!/bin/sh\n", 0755);
    put_file(other_copy_, "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(a_);
  }

  // A login shell whose profile sets this PATH.
  void login_path(const std::string& path) {
    put_file(shell_, "#!/bin/sh\nprintf '__QUARLO_PATH_BEGIN__%s__QUARLO_PATH_END__' '" + path + "'\n", 0755);
  }

  Lines run(const std::string& shipped, std::vector<CliLinkFolder> folders = {}) {
    if (folders.empty()) folders = {{a_, false}, {b_, true}};
    desktop::CliInstallOptions o;
    o.folders = std::move(folders);
    o.legacy_marker = marker_;
    o.login_path = [] { return probe_login_shell_path(); };
    Lines lines;
    o.log = [&](std::string_view line) { lines.emplace_back(line); };
    desktop::auto_install_cli(shipped, o);
    return lines;
  }

  TempDir dir_;
  const std::string shipped_ = dir_.file("Quarlo/resources/quarlo");
  const std::string other_copy_ = dir_.file("Old Quarlo/resources/quarlo");
  const std::string a_ = dir_.file("A");
  const std::string b_ = dir_.file("B");
  const std::string c_ = dir_.file("C");
  const std::string marker_ = dir_.file("data/cli-auto-install-off");
  const std::string shell_ = dir_.file("shell");
  ScopedEnv shell_env_{"SHELL", shell_};
  ScopedEnv path_env_{"PATH", "/usr/bin:/bin"};
};

TEST_F(CliInstaller, AnotherCopysLinkIsReplaced) {
  login_path(a_);
  ASSERT_EQ(::symlink(other_copy_.c_str(), (a_ + "/quarlo").c_str()), 0);
  EXPECT_EQ(run(shipped_), Lines{"cli auto-installed at " + a_ + "/quarlo"});
  EXPECT_EQ(link_of(a_ + "/quarlo"), shipped_);
  EXPECT_FALSE(holds_anything(b_));

  // Already there: nothing is said and nothing changes.
  login_path(dir_.file("elsewhere"));
  EXPECT_EQ(run(shipped_), Lines{});
  EXPECT_EQ(link_of(a_ + "/quarlo"), shipped_);
}

TEST_F(CliInstaller, TheHomeFolderIsCreatedWhenNothingElseIsUsable) {
  login_path("/opt/bin");
  const std::string missing = dir_.file("no/such/folder");
  EXPECT_EQ(run(shipped_, {{missing, false}, {b_, true}}),
            (Lines{"cli auto-installed at " + b_ + "/quarlo", "cli link dir not on PATH: " + b_}));
  EXPECT_FALSE(holds_anything(missing));
  EXPECT_EQ(link_of(b_ + "/quarlo"), shipped_);
  // Its folder's mode is 0777 less the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(b_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

  // On the probed PATH (with a trailing slash), no second line.
  std::filesystem::remove(b_ + "/quarlo");
  login_path("/opt/bin:" + b_ + "/");
  EXPECT_EQ(run(shipped_, {{missing, false}, {b_, true}}), Lines{"cli auto-installed at " + b_ + "/quarlo"});
}

TEST_F(CliInstaller, WhatIsNotOursIsLeftAlone) {
  login_path("/opt/bin");
  std::filesystem::create_directories(b_);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& p) { put_file(p, "mine", 0755); }},
      {"the server package's link",
       [this](const std::string& p) {
         ASSERT_EQ(::symlink(dir_.file(".local/share/quarlo/current/quarlo").c_str(), p.c_str()), 0);
       }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directories(p); }},
  };
  for (const auto& c : cases) {
    const std::string link = b_ + "/quarlo";
    std::filesystem::remove_all(link);
    c.make(link);
    const auto before = link_of(link);
    EXPECT_EQ(run(shipped_), Lines{"cli auto-install skipped: not ours at " + link}) << c.what;
    EXPECT_EQ(link_of(link), before) << c.what;
    EXPECT_FALSE(holds_anything(a_ + "/quarlo")) << c.what;
  }
}

TEST_F(CliInstaller, AnotherQuarloOnThePathStopsIt) {
  put_file(c_ + "/quarlo", "#!/bin/sh\n", 0755);
  login_path("/opt/bin:" + c_);
  EXPECT_EQ(run(shipped_), Lines{"cli auto-install skipped: another quarlo on PATH at " + c_ + "/quarlo"});
  EXPECT_FALSE(holds_anything(a_ + "/quarlo"));
  EXPECT_FALSE(holds_anything(b_));

  // A file without execute permission is no program.
  ::chmod((c_ + "/quarlo").c_str(), 0644);
  EXPECT_EQ(run(shipped_), (Lines{"cli auto-installed at " + a_ + "/quarlo", "cli link dir not on PATH: " + a_}));
}

TEST_F(CliInstaller, ALinkOnThePathToAnotherCopyDoesNotStopIt) {
  std::filesystem::create_directories(c_);
  ASSERT_EQ(::symlink(other_copy_.c_str(), (c_ + "/quarlo").c_str()), 0);
  login_path(c_ + ":" + a_);
  EXPECT_EQ(run(shipped_), Lines{"cli auto-installed at " + a_ + "/quarlo"});
  EXPECT_EQ(link_of(a_ + "/quarlo"), shipped_);
  EXPECT_EQ(link_of(c_ + "/quarlo"), other_copy_);
}

TEST_F(CliInstaller, OurLinkOnThePathIsEnough) {
  std::filesystem::create_directories(c_);
  ASSERT_EQ(::symlink(shipped_.c_str(), (c_ + "/quarlo").c_str()), 0);
  login_path(c_);
  EXPECT_EQ(run(shipped_), Lines{});
  EXPECT_FALSE(holds_anything(a_ + "/quarlo"));
}

TEST_F(CliInstaller, TheLegacyMarkerIsRemovedAndNothingElseWithoutAProgram) {
  login_path(a_);
  put_file(marker_, "");
  const Lines removed{"cli legacy opt-out marker removed (the tool is always installed now)"};
  EXPECT_EQ(run(""), removed);
  EXPECT_FALSE(holds_anything(marker_));
  EXPECT_EQ(run(""), Lines{});
  put_file(marker_, "");
  EXPECT_EQ(run(dir_.file("missing/resources/quarlo")), removed);
  EXPECT_FALSE(holds_anything(a_ + "/quarlo"));
  EXPECT_FALSE(holds_anything(b_));
  // With a program the marker's line comes first.
  put_file(marker_, "");
  EXPECT_EQ(run(shipped_), (Lines{removed[0], "cli auto-installed at " + a_ + "/quarlo"}));
}

TEST_F(CliInstaller, OurLinkIsOneThatEndsInResourcesQuarlo) {
  const std::string p = dir_.file("probe");
  struct Case {
    const char* target;  // nullptr: a regular file
    bool ours;
  };
  const Case cases[] = {
      {"/Applications/Quarlo.app/Contents/resources/quarlo", true},
      {"../app/resources//quarlo/", true},
      {"resources/quarlo", true},
      {"/opt/resources/quarlo-cli", false},
      {"/opt/myresources/quarlo", false},
      {"/home/u/.local/share/quarlo/current/quarlo", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(p);
    if (c.target)
      ASSERT_EQ(::symlink(c.target, p.c_str()), 0);
    else
      put_file(p, "");
    EXPECT_EQ(desktop::is_our_cli_link(p), c.ours) << (c.target ? c.target : "(file)");
  }
  EXPECT_FALSE(desktop::is_our_cli_link(dir_.file("nothing")));

  EXPECT_TRUE(desktop::same_path("/usr//local/bin/", "/usr/local/bin"));
  EXPECT_TRUE(desktop::same_path("/usr/./bin", "/usr/bin"));
  EXPECT_FALSE(desktop::same_path("usr/bin", "/usr/bin"));
  EXPECT_FALSE(desktop::same_path("/usr/bin/..", "/usr"));
}

TEST_F(CliInstaller, AHangingLoginShellFallsBackAfterTheProbesLimit) {
  const std::string pids = dir_.file("pids");
  // The profile leaves a child of its own behind, then hangs.
  put_file(shell_, "#!/bin/sh\n/bin/sleep 600 &\necho $$ $! > '" + pids + "'\nexec /bin/sleep 600\n", 0755);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop::probed_path_text(probe_login_shell_path()), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
  // No process of the shell's group is left (a zombie waiting for init counts as gone).
  std::istringstream in(file_text(pids));
  pid_t shell = 0, child = 0;
  in >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  auto gone = [](pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  EXPECT_TRUE(wait_until([&] { return gone(shell) && gone(child); }));

  EXPECT_EQ(desktop::probed_path_text("/opt/bin"), "/opt/bin:/usr/bin:/bin");
  EXPECT_EQ(desktop::probed_path_text(std::string()), "/usr/local/bin:/usr/bin:/bin");
}

TEST_F(CliInstaller, TheBuiltInServicesLinkIntoTheTestsFolders) {
  // The test build's stand-in for /usr/local/bin, then the home folder's
  // `.local/bin`; the handed-down login PATH saves the probe.
  TempHome home;
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv system_bin("QUARLO_TEST_SYSTEM_BIN_DIR", dir_.file("no-such-bin"));
  ScopedEnv login(std::string(kLoginPathVariable), home.path() + "/.local/bin");
  put_file(home.data_dir() + "/cli-auto-install-off", "");
  auto services = desktop::make_builtin_services();
  services->install_bundled_cli(shipped_);
  const std::string link = home.path() + "/.local/bin/quarlo";
  EXPECT_EQ(link_of(link), shipped_);
  const auto context = desktop::desktop_context();
  EXPECT_EQ(file_text(path_join(*context.log_dir, desktop::kLifecycleLogName)),
            "cli legacy opt-out marker removed (the tool is always installed now)\n"
            "cli auto-installed at " + link + "\n");
  EXPECT_EQ(desktop::cli_link_folders(home.path()).front().path, dir_.file("no-such-bin"));
  ScopedEnv no_system_bin("QUARLO_TEST_SYSTEM_BIN_DIR", std::nullopt);
  const auto folders = desktop::cli_link_folders(home.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].may_create);
  EXPECT_TRUE(desktop::cli_link_folders(std::nullopt).empty());
}

}  // namespace
}  // namespace quarlo::test
