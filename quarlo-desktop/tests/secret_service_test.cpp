// The token's item in a real Secret Service: gnome-keyring on a session bus
// of the test's own, with a keyring in a temporary home. Label
// "secret-service".
//
// libsecret reaches the bus named by the environment the process started
// with, so each case runs in a child (this program, one SecretServiceChild
// test) started with that environment; the child cases skip when run any
// other way, so they never reach a user's own keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>


#include "cloud_fakes.h"
#include "lib/env.h"
#include "lib/spawn.h"
#include "lib/utf8.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/shell/secret_service_store.h"
#include "support/session_bus.h"

namespace quarlo::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildMarker = "QUARLO_TEST_SECRET_SERVICE_CHILD";

// Runs one SecretServiceChild case in a child with `env`; its output when
// it did not pass.
std::optional<std::string> run_child(const std::string& test, std::map<std::string, std::string> env) {
  env[kChildMarker] = "1";
  SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=SecretServiceChild." + test};
  o.env = std::move(env);
  auto got = run_capture(o, std::chrono::milliseconds(120000), true);
  if (!got) return "the child did not start: " + got.error();
  if (got->exit_status == 0 && got->out.find("[       OK ] SecretServiceChild." + test) != std::string::npos)
    return std::nullopt;
  return got->out;
}

// secret-tool with this process's environment; its standard output.
std::string secret_tool(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto got = run_capture(o, std::chrono::milliseconds(30000));
  return got ? got->out : "(secret-tool did not run: " + got.error() + ")";
}

#define SKIP_UNLESS_CHILD() \
  if (!env_get(kChildMarker)) GTEST_SKIP() << "runs only as the child of a SecretService test"

// gnome-keyring-daemon serving only secrets on `bus`, its login keyring
// made and unlocked with a password fed on standard input; ended by its pid.
class Keyring {
 public:
  Keyring(const quarlo::test::SessionBus& bus, const quarlo::test::TempDir& home) {
    if (!find_program("gnome-keyring-daemon", env_get("PATH").value_or("/usr/bin:/bin"))) {
      why_ = "gnome-keyring-daemon is not installed (Debian package gnome-keyring)";
      return;
    }
    ::mkdir(home.file("run").c_str(), 0700);
    env_ = env_snapshot();
    env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env_["HOME"] = home.path();
    env_["XDG_DATA_HOME"] = home.file("data");
    env_["XDG_CONFIG_HOME"] = home.file("config");
    env_["XDG_RUNTIME_DIR"] = home.file("run");
    auto input = make_pipe();
    if (!input) {
      why_ = input.error();
      return;
    }
    SpawnOptions o;
    o.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    o.env = env_;
    o.stdin_fd = input->read.get();
    o.stdout_fd = kDevNull;
    o.stderr_fd = kDevNull;
    auto pid = spawn_process(o);
    if (!pid) {
      why_ = pid.error();
      return;
    }
    pid_ = *pid;
    input->read.reset();
    (void)write_all(input->write.get(), "keyring-test-password", 21);
    input->write.reset();
  }
  // Asked without activating anything: a call to the service before our
  // daemon holds the name would have the bus start one of its own.
  bool serving() const {
    SpawnOptions o;
    o.argv = {"dbus-send", "--bus=" + env_.at("DBUS_SESSION_BUS_ADDRESS"), "--print-reply",
              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
              "string:org.freedesktop.secrets"};
    o.env = env_;
    auto got = run_capture(o, std::chrono::milliseconds(30000));
    return got && got->out.find("boolean true") != std::string::npos;
  }
  ~Keyring() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)wait_exit_status(pid_);
    }
  }
  bool ok() const { return pid_ > 0; }
  const std::string& why() const { return why_; }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::string why_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

TEST(SecretService, StoreLookupReplaceAndClearTheOneItem) {
  quarlo::test::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  quarlo::test::TempDir home;
  Keyring keyring(bus, home);
  if (!keyring.ok()) GTEST_SKIP() << keyring.why();
  ASSERT_TRUE(quarlo::test::wait_until([&] { return keyring.serving(); }, 30s));
  auto failed = run_child("StoreLookupReplaceAndClear", keyring.env());
  EXPECT_FALSE(failed) << *failed;
}

TEST(SecretService, WithoutABusTheStoreIsUnavailableAndNoOneIsSignedIn) {
  quarlo::test::TempDir nowhere;
  auto env = env_snapshot();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + nowhere.file("no-bus");
  auto failed = run_child("UnavailableWithoutABus", env);
  EXPECT_FALSE(failed) << *failed;
}

TEST(SecretServiceChild, StoreLookupReplaceAndClear) {
  SKIP_UNLESS_CHILD();
  auto store = make_secret_service_store();
  auto none = store->lookup();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_EQ(*none, std::nullopt);
  auto stored = store->store("tok-1");
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(store->lookup().value_or({}), "tok-1");
  ASSERT_TRUE(store->store("tok-2"));
  EXPECT_EQ(store->lookup().value_or({}), "tok-2");

  // Another client finds it by the two attributes, once.
  EXPECT_EQ(secret_tool({"lookup", "service", kTokenService, "account", kTokenAccount}), "tok-2");
  const std::string listing = secret_tool({"search", "--all", "service", kTokenService, "account", kTokenAccount});
  std::size_t items = 0;
  for (std::size_t at = listing.find("label = "); at != std::string::npos; at = listing.find("label = ", at + 1))
    ++items;
  EXPECT_EQ(items, 1u) << listing;
  EXPECT_NE(listing.find(std::string("label = ") + kTokenItemLabel), std::string::npos) << listing;

  ASSERT_TRUE(store->clear());
  EXPECT_EQ(store->lookup().value_or(std::string("error")), std::nullopt);
  EXPECT_TRUE(store->clear());  // a missing item is no error
}

TEST(SecretServiceChild, UnavailableWithoutABus) {
  SKIP_UNLESS_CHILD();
  auto store = make_secret_service_store();
  auto stored = store->store("x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, TokenStoreError::Kind::kUnavailable);

  test::MemoryStoreGuard restore;  // the slot goes back to memory afterwards
  set_cloud_token_store(make_secret_service_store());
  auto through_slot = store_cloud_token("x");
  ASSERT_FALSE(through_slot);
  EXPECT_EQ(through_slot.error().detail.value_or("").rfind("keychain unavailable: ", 0), 0u)
      << through_slot.error().detail.value_or("");
  DesktopRuntime rt;
  auto me = test::run_me(rt);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->is_null());
}

}  // namespace
}  // namespace quarlo::desktop
