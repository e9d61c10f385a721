// `run_update` in install mode, in this process, over an install layout the
// test builds in a temporary HOME: version 0.0.1 (a copy of the built
// program) behind `current`, its direct-mode daemon on a free loopback
// port, a fake update server offering the built version, whose archive comes
// over TLS from a loopback server trusted only through the context's CA file
// and is signed by real `minisign`.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "cloud/update_check.h"
#include "cloud/update_install.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "lib/version.h"
#include "session_backend/end_all.h"
#include "session_backend/native.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/minisign_keys.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"
#include "support/update_file_server.h"
#include "commands/update_command.h"

namespace quarlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kOld = "0.0.1";
const std::string kNew = kVersion;

// Says the right version but never answers as a daemon.
const std::string kSilentProgram =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then echo 'quarlo " + kNew + "'; exit 0; fi\n"
    "exec sleep 600\n";

bool answers_health(std::uint16_t port) {
  try {
    return test::http_get(port, "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateInstall : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    ASSERT_TRUE(files_.ok());
    test::place_quarlo_copy(root_ + "/" + kOld);
    test::put_file(root_ + "/" + kOld + "/.headless", "");
    ASSERT_EQ(::symlink(kOld.c_str(), (root_ + "/current").c_str()), 0);
  }

  void TearDown() override {
    for (pid_t pid : daemons_) ::kill(pid, SIGTERM);
    if (auto pid = daemon_pid()) ::kill(*pid, SIGTERM);
    (void)end_all_sessions();
  }

  std::optional<pid_t> daemon_pid() const {
    try {
      return static_cast<pid_t>(std::stoi(test::file_text(home_.data_dir() + "/server.pid")));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // `quarlo start` of the installed copy, in direct mode.
  void start_old_daemon() {
    auto r = test::run_process({root_ + "/current/quarlo", "start", "--port", std::to_string(port_)},
                               {{"PORT", std::nullopt}, {"QUARLO_TOKEN", std::nullopt}});
    ASSERT_EQ(r.status, 0) << r.err;
    if (auto pid = daemon_pid()) daemons_.push_back(*pid);
    ASSERT_TRUE(answers_health(port_));
  }

  test::HttpReply start_session(const std::string& id) {
    return test::start_shell_session(port_, home_.path(), id);
  }

  bool session_alive(const std::string& id) {
    for (const auto& s : list_native_sessions_or_empty())
      if (s.id == id) return true;
    return false;
  }

  // A package archive of `version`: `quarlo-<version>/` with `.headless`
  // (unless left out) and a `quarlo` that is the built program, or the
  // given script.
  std::string archive(const std::string& version, bool headless = true,
                      const std::string& script = {}) {
    test::TempDir dir;
    const std::string top = dir.path() + "/quarlo-" + version;
    if (script.empty()) {
      // A copy, not a link: other tests link and unlink the same file,
      // which tar would see as a change while it reads.
      fs::create_directories(top);
      fs::copy_file(test::quarlo_bin(), top + "/quarlo");
    } else {
      test::put_file(top + "/quarlo", script, 0755);
    }
    if (headless) test::put_file(top + "/.headless", "");
    auto r = test::run_process({"tar", "-czf", dir.path() + "/a.tar.gz", "-C", dir.path(),
                                "quarlo-" + version});
    EXPECT_EQ(r.status, 0) << r.err;
    return test::file_text(dir.path() + "/a.tar.gz");
  }

  // The update server offers `version` at `url`; the archive signed for
  // its expected name.
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    std::lock_guard lock(mu_);
    manifest_ = json::Json{{"version", version}, {"url", url}, {"signature", signature}}.dump();
  }
  void offer_archive(const std::string& version, const std::string& bytes) {
    files_.put("pkg.tar.gz", bytes);
    offer(version, files_.url("pkg.tar.gz"),
          keys_.sign(bytes, test::minisign_comment(expected_archive_name(version))));
  }

  UpdateContext context() {
    UpdateContext ctx = cli::update_context(port_);
    ctx.running_version = kOld;
    ctx.base = "http://127.0.0.1:" + std::to_string(server_.port());
    ctx.trusted_key = keys_.public_base64();
    ctx.ca_file = files_.ca_file();
    ctx.install_root = root_;
    ctx.check_delays = {};
    ctx.start_wait = 15s;
    ctx.out = [this](std::string_view l) { out_.emplace_back(l); };
    ctx.err = [this](std::string_view l) { err_.emplace_back(l); };
    return ctx;
  }

  test::TempHome home_;
  test::ScopedEnv init_{"QUARLO_INIT", "none"};
  test::ScopedEnv bind_{"QUARLO_BIND_HOST", "127.0.0.1"};
  test::ScopedEnv activate_{"QUARLO_NO_ACTIVATE", std::nullopt};
  test::ScopedEnv no_check_{"QUARLO_NO_UPDATE_CHECK", "1"};
  std::string root_ = home_.path() + "/.local/share/quarlo";
  std::uint16_t port_ = test::free_loopback_port();
  test::MinisignKeys keys_;
  test::UpdateFileServer files_;
  std::mutex mu_;
  std::string manifest_;
  test::ScriptedHttpServer server_{[this](const test::ScriptedRequest&, int fd) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      body = manifest_;
    }
    test::write_all(fd, body.empty() ? test::http_answer(204, {}, "")
                                     : test::http_answer(200, {{"Content-Type", "application/json"}}, body));
  }};
  std::vector<pid_t> daemons_;
  std::vector<std::string> out_, err_;
};

TEST_F(UpdateInstall, InstallsSwitchesRestartsAndCleansUp) {
  start_old_daemon();
  ASSERT_EQ(start_session("kept").status, 201);
  for (auto leftover : {"0.5.0.partial", ".0.5.0.old-123", "0.0.0", "notes"})
    ASSERT_TRUE(fs::create_directories(root_ + "/" + leftover));
  offer_archive(kNew, archive(kNew));

  EXPECT_EQ(run_update(UpdateMode::kInstall, context()), 0) << testing::PrintToString(err_);
  EXPECT_EQ(out_, (std::vector<std::string>{"Downloading quarlo " + kNew + " …",
                                            "Restarting on " + kNew + " — your sessions keep running …",
                                            "Updated to quarlo " + kNew + "."}));
  EXPECT_EQ(err_, std::vector<std::string>{});
  EXPECT_EQ(fs::read_symlink(root_ + "/current").string(), kNew);
  EXPECT_TRUE(answers_health(port_));
  auto exe = fs::read_symlink("/proc/" + std::to_string(daemon_pid().value_or(0)) + "/exe");
  EXPECT_EQ(exe, fs::canonical(root_ + "/" + kNew + "/quarlo"));
  EXPECT_TRUE(session_alive("kept"));
  EXPECT_EQ(entries(root_), (std::vector<std::string>{kOld, kNew, "current", "notes"}));
}

TEST_F(UpdateInstall, RefusalsBeforeTheSwitchChangeNothing) {
  start_old_daemon();
  const pid_t old_daemon = daemon_pid().value_or(0);
  const std::string good = archive(kNew);
  const std::string expected = expected_archive_name(kNew);
  struct Case {
    std::string what;
    std::function<void(UpdateContext&)> set_up;
    std::string err;
    bool downloads = true;
  };
  const std::string nothing = " — nothing was changed";
  const std::vector<Case> cases = {
      {"plain http",
       [&](UpdateContext&) {
         files_.put("pkg.tar.gz", good);
         offer(kNew, "http://127.0.0.1:" + std::to_string(files_.port()) + "/pkg.tar.gz",
               keys_.sign(good, test::minisign_comment(expected)));
       },
       "quarlo: the update is not offered over a secure connection" + nothing, false},
      {"404",
       [&](UpdateContext&) {
         offer(kNew, files_.url("status/404"), keys_.sign(good, test::minisign_comment(expected)));
       },
       "quarlo: the download answered 404" + nothing},
      {"redirect to plain http",
       [&](UpdateContext&) {
         offer(kNew,
               files_.url("redirect/http://127.0.0.1:" + std::to_string(files_.port()) + "/pkg.tar.gz"),
               keys_.sign(good, test::minisign_comment(expected)));
       },
       "quarlo: could not download the update" + nothing},
      {"past the cap",
       [&](UpdateContext& ctx) {
         ctx.max_download = 4096;
         offer(kNew, files_.url("endless/10000"), keys_.sign(good, test::minisign_comment(expected)));
       },
       "quarlo: the download is far larger than an update" + nothing},
      {"tampered",
       [&](UpdateContext&) {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x10;
         files_.put("pkg.tar.gz", bad);
         offer(kNew, files_.url("pkg.tar.gz"), keys_.sign(good, test::minisign_comment(expected)));
       },
       "quarlo: refused: the update does not match its signature (damaged or tampered with). "
       "Nothing was changed."},
      {"not a server package", [&](UpdateContext&) { offer_archive(kNew, archive(kNew, false)); },
       "quarlo: the update is not a server package" + nothing},
      {"another version inside",
       [&](UpdateContext&) {
         offer_archive(kNew, archive(kNew, true, "#!/bin/sh\necho 'quarlo 9.9.9'\n"));
       },
       "quarlo: the new program reports quarlo 9.9.9, not quarlo " + kNew + nothing},
      {"does not unpack",
       [&](UpdateContext&) { offer_archive(kNew, "not a tar archive"); },
       "quarlo: could not unpack the update: "},
  };
  for (const auto& c : cases) {
    out_.clear();
    err_.clear();
    UpdateContext ctx = context();
    c.set_up(ctx);
    const auto before = files_.requests().size();
    EXPECT_EQ(run_update(UpdateMode::kInstall, ctx), 1) << c.what;
    ASSERT_EQ(err_.size(), 1u) << c.what;
    EXPECT_TRUE(err_[0].starts_with(c.err)) << c.what << ": " << err_[0];
    EXPECT_EQ(files_.requests().size() > before, c.downloads) << c.what;
    EXPECT_EQ(fs::read_symlink(root_ + "/current").string(), kOld) << c.what;
    EXPECT_EQ(entries(root_), (std::vector<std::string>{kOld, "current"})) << c.what;
    EXPECT_EQ(daemon_pid(), old_daemon) << c.what;
  }
  EXPECT_TRUE(answers_health(port_));
}

TEST_F(UpdateInstall, AlreadyInstalledAndNotInstalled) {
  offer_archive(kNew, archive(kNew));
  test::place_quarlo_copy(root_ + "/" + kNew);
  ASSERT_TRUE(switch_current(root_, kNew));
  EXPECT_EQ(run_update(UpdateMode::kInstall, context()), 0);
  EXPECT_EQ(out_, std::vector<std::string>{"quarlo " + kNew + " is already installed — this window "
                                           "is still the older " + kOld +
                                           ". Close it and open quarlo again."});
  EXPECT_TRUE(files_.requests().empty());

  out_.clear();
  ASSERT_EQ(::unlink((root_ + "/current").c_str()), 0);
  EXPECT_EQ(run_update(UpdateMode::kInstall, context()), 1);
  EXPECT_EQ(err_, std::vector<std::string>{
                      "quarlo: this copy was not installed by the installer, so it cannot update "
                      "itself — re-run the install command instead"});
}

TEST_F(UpdateInstall, ANewVersionThatDoesNotAnswerIsRolledBack) {
  start_old_daemon();
  offer_archive(kNew, archive(kNew, true, kSilentProgram));
  UpdateContext ctx = context();
  ctx.start_wait = 3s;
  EXPECT_EQ(run_update(UpdateMode::kInstall, ctx), 1);
  EXPECT_EQ(err_, std::vector<std::string>{"quarlo: " + kNew +
                                           " did not start (no answer within 3 seconds), so it was "
                                           "rolled back — " + kOld +
                                           " is running again. See `quarlo logs`."});
  EXPECT_EQ(fs::read_symlink(root_ + "/current").string(), kOld);
  EXPECT_FALSE(fs::exists(root_ + "/" + kNew));
  EXPECT_TRUE(answers_health(port_));
  auto exe = fs::read_symlink("/proc/" + std::to_string(daemon_pid().value_or(0)) + "/exe");
  EXPECT_EQ(exe, fs::canonical(root_ + "/" + kOld + "/quarlo"));
}

// The same with the real 20 seconds, and the real cap.
class UpdateInstallSlow : public UpdateInstall {};
TEST_F(UpdateInstallSlow, RollbackAfterTwentySeconds) {
  start_old_daemon();
  offer_archive(kNew, archive(kNew, true, kSilentProgram));
  UpdateContext ctx = context();
  ctx.start_wait = UpdateContext{}.start_wait;
  EXPECT_EQ(run_update(UpdateMode::kInstall, ctx), 1);
  EXPECT_EQ(err_, std::vector<std::string>{"quarlo: " + kNew +
                                           " did not start (no answer within 20 seconds), so it "
                                           "was rolled back — " + kOld +
                                           " is running again. See `quarlo logs`."});
  EXPECT_EQ(fs::read_symlink(root_ + "/current").string(), kOld);
}

TEST_F(UpdateInstallSlow, BodyPastTheRealCap) {
  offer(kNew, files_.url("endless/" + std::to_string(kMaxUpdateBytes + 1)), "sig");
  EXPECT_EQ(run_update(UpdateMode::kInstall, context()), 1);
  EXPECT_EQ(err_, std::vector<std::string>{
                      "quarlo: the download is far larger than an update — nothing was changed"});
}

}  // namespace
}  // namespace quarlo
