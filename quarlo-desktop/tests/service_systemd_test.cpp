// The desktop's start and stop of the background service against a real
// user systemd, with a unit for a copied server package. Skipped, with a
// message, where `systemctl --user` does not answer, and where the account
// has a `quarlo.service` of its own (that one is never touched). The unit
// lives in the manager's runtime folder, which a logout clears; the
// daemon runs with the test's HOME and on loopback only.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/service_unit.h"
#include "lib/env.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/service.h"
#include "support/daemon_process.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarlo::test {
namespace {

bool answers_health(std::uint16_t port) {
  try {
    return http_get(port, "/health").status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

ProcessResult user_systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {});
}

TEST(DesktopServiceSystemd, StartAndStopRunTheRealUnit) {
  if (user_systemctl({"show-environment"}).status != 0)
    GTEST_SKIP() << "no user systemd answers `systemctl --user show-environment`";
  const auto runtime = env_get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) GTEST_SKIP() << "XDG_RUNTIME_DIR is not set";
  const auto known = user_systemctl({"show", "-p", "LoadState", "--value", std::string(kUnitName)});
  if (trim_space(known.out) != "not-found")
    GTEST_SKIP() << "this account has a quarlo.service of its own, which is left alone";

  TempHome home;
  ScopedEnv init("QUARLO_INIT", std::nullopt);
  TempDir dir;
  const std::string package = dir.file("pkg");
  (void)place_quarlo_copy(package);
  put_file(package + "/.headless", "");
  const std::uint16_t port = free_loopback_port();
  const std::string unit = render_unit(package, port);
  put_file(service_file_path(), unit);

  const std::string manager_dir = *runtime + "/systemd/user";
  const std::string unit_path = manager_dir + "/" + std::string(kUnitName);
  const std::string drop_in = unit_path + ".d";
  OnExit clean_up([&] {
    (void)user_systemctl({"stop", std::string(kUnitName)});
    std::filesystem::remove(unit_path);
    std::filesystem::remove_all(drop_in);
    (void)user_systemctl({"daemon-reload"});
  });
  put_file(unit_path, unit, 0644);
  put_file(drop_in + "/test.conf",
           "[Service]\nEnvironment=HOME=" + unit_escape(home.path()) +
               "\nEnvironment=QUARLO_BIND_HOST=127.0.0.1\nEnvironment=QUARLO_FORBID_REAL_HOME=1\n",
           0644);
  ASSERT_EQ(user_systemctl({"daemon-reload"}).status, 0);

  desktop::ServiceControl control;
  std::vector<std::string> lines;
  control.log = [&](std::string_view line) { lines.emplace_back(line); };
  ASSERT_EQ(desktop::installed_service_label(), std::optional<std::string>(kUnitName));
  auto started = desktop::kickstart_service_unit(control);
  ASSERT_TRUE(started) << started.error() << " " << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(wait_until([&] { return answers_health(port); }, std::chrono::seconds(60)));
  EXPECT_TRUE(desktop::service_started_by_desktop());

  auto stopped = desktop::bootout_service_unit(control);
  ASSERT_TRUE(stopped) << stopped.error() << " " << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(wait_until([&] { return !answers_health(port); }, std::chrono::seconds(60)));
  EXPECT_FALSE(desktop::service_started_by_desktop());
}

}  // namespace
}  // namespace quarlo::test
