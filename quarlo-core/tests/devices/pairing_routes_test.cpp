// Pairing against the real daemon, for what only the daemon's own side can
// show: the device revision and the sealed audit entry of each registration,
// and a redemption whose use of the code cannot be written down. What a
// phone sees of pairing is played by the independent phone in
// tests/e2e/pairing_test.py.
#include "devices/pairing_routes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/audit.h"
#include "lib/files.h"
#include "lib/json_record.h"
#include "support/audit_entries.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/http_client.h"
#include "support/json_text.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::DaemonProcess;
using test::HttpCall;
using test::HttpReply;
using test::parse_json;

class PairingDaemon {
 public:
  explicit PairingDaemon(DaemonProcess& d) : d_(d), token_(d.admin_token()) {}

  HttpReply admin(const std::string& method, const std::string& target,
                  std::optional<std::string> body = std::nullopt) {
    HttpCall c{.method = method, .target = target, .body = std::move(body)};
    c.headers = {{"Authorization", "Bearer " + token_}};
    if (c.body) c.headers.emplace_back("Content-Type", "application/json");
    return test::http_call(d_.port(), c);
  }
  std::string pair(const std::string& body = "{}") {
    auto r = admin("POST", "/admin/devices/pair", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return parse_json(r.body)["code"].get<std::string>();
  }
  HttpReply register_phone(const std::string& code, std::uint8_t seed) {
    HttpCall c{.method = "POST", .target = "/devices/register"};
    c.body = json::dump(Json{{"code", code}, {"publicKey", test::DeviceKey(seed).public_text()}});
    c.headers = {{"Content-Type", "application/json"}};
    return test::http_call(d_.port(), c);
  }
  std::uint64_t devices_rev() {
    auto r = admin("GET", "/admin/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body)["devicesRev"].get<std::uint64_t>();
  }

 private:
  DaemonProcess& d_;
  std::string token_;
};

TEST(PairingRoutes, EachRegistrationRaisesTheRevisionOnceAndIsAuditedOnce) {
  test::TempDir home;
  DaemonProcess d(home.path());
  PairingDaemon api(d);
  const std::string folder = *canonical_path(home.path());

  const auto rev0 = api.devices_rev();
  auto first = api.register_phone(
      api.pair(json::dump(Json{{"label", "Office"}, {"allowedRoots", Json::array({folder})}})), 41);
  ASSERT_EQ(first.status, 201) << first.body;
  const auto first_id = parse_json(first.body)["deviceId"].get<std::string>();
  EXPECT_EQ(api.devices_rev(), rev0 + 1);

  auto second = api.register_phone(api.pair(R"({"ttlDays": 30})"), 42);
  ASSERT_EQ(second.status, 201) << second.body;
  const Json second_answer = parse_json(second.body);
  const auto second_id = second_answer["deviceId"].get<std::string>();
  EXPECT_EQ(api.devices_rev(), rev0 + 2);

  // Refusals change nothing.
  EXPECT_EQ(api.register_phone("no-such-code", 43).status, 401);
  EXPECT_EQ(api.devices_rev(), rev0 + 2);

  test::ScopedEnv env("HOME", home.path());
  auto entries = test::audit_entries_of(AuditKind::kDevicePair);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].actor, first_id);
  EXPECT_EQ(entries[0].role, "full");
  EXPECT_FALSE(entries[0].session);
  EXPECT_TRUE(json::same_value(entries[0].detail, Json{{"allowedRoots", Json::array({folder})},
                                                       {"deviceId", first_id},
                                                       {"expiresAt", nullptr},
                                                       {"name", "Office"},
                                                       {"role", "full"}}))
      << entries[0].detail.dump();
  EXPECT_EQ(entries[1].actor, second_id);
  EXPECT_TRUE(json::same_value(entries[1].detail, Json{{"allowedRoots", nullptr},
                                                       {"deviceId", second_id},
                                                       {"expiresAt", second_answer["expiresAt"]},
                                                       {"name", "device"},
                                                       {"role", "full"}}))
      << entries[1].detail.dump();
}

// The data directory bind-mounted over itself in a mount namespace of the
// program's own, so that the test can make it read-only for that program
// alone once it runs (it refuses to start without a writable one).
std::vector<std::string> own_mount_launcher(const std::string& data) {
  return {"unshare",
          "--mount",
          "--propagation",
          "private",
          "sh",
          "-c",
          R"(mount --bind "$0" "$0" && exec "$@")",
          data};
}

// Remounts the data directory inside the daemon's mount namespace.
test::ProcessResult remount(pid_t pid, const std::string& data, const char* how) {
  return test::run_process({"nsenter", "-t", std::to_string(pid), "-m", "mount", "-o",
                            std::string("remount,bind,") + how, data});
}

TEST(PairingRoutes, ARedemptionThatCannotBeWrittenRegistersNothingAndTheCodeStaysLive) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  test::TempDir home;
  const std::string data = home.path() + "/.quarlo";
  std::string code;
  {
    DaemonProcess first(home.path());
    code = PairingDaemon(first).pair(R"({"label": "Office"})");
    ASSERT_TRUE(first.stop(SIGTERM, 20s));
  }
  auto probe =
      test::run_process({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                         R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0")", data});
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace of our own here: " << probe.err;

  DaemonProcess d(home.path(), DaemonProcess::Options{.launcher = own_mount_launcher(data)});
  PairingDaemon api(d);
  const auto rev0 = api.devices_rev();
  const std::string pairing_before = test::file_text(data + "/pairing.json");
  const std::string devices_before = test::file_text(data + "/device-keys.json");
  auto ro = remount(d.pid(), data, "ro");
  ASSERT_EQ(ro.status, 0) << ro.err;

  auto refused = api.register_phone(code, 51);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"Could not register this device. Try again."})");
  EXPECT_TRUE(d.wait_err("pairing: could not save pairing.json: ")) << d.err();
  EXPECT_EQ(api.devices_rev(), rev0);
  EXPECT_EQ(test::file_text(data + "/pairing.json"), pairing_before);
  EXPECT_EQ(test::file_text(data + "/device-keys.json"), devices_before) << "no device stored";

  auto rw = remount(d.pid(), data, "rw");
  ASSERT_EQ(rw.status, 0) << rw.err;
  auto registered = api.register_phone(code, 51);
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(api.devices_rev(), rev0 + 1);
  const auto id = parse_json(registered.body)["deviceId"].get<std::string>();
  EXPECT_NE(test::file_text(data + "/device-keys.json").find(id), std::string::npos);
}

}  // namespace
}  // namespace quarlo
