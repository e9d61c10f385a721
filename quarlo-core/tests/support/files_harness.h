// The file and git routes driven through the in-process router against real
// session hosts (QUARLO_SESSION_HOST_BIN is the built `quarlo`): a temporary
// HOME, every settings variable cleared, a set of paired phones that differ
// in one permission each, sessions started through the administrator's
// route, and requests signed the way a phone signs them.
//
//   class MyTest : public test::FilesHarness {};
//   TEST_F(MyTest, X) {
//     start_session("t1", {home() + "/w"});
//     auto r = phone(kFullPhone, "GET", "/fs/list?session=t1");
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/device_store.h"
#include "auth/peer.h"
#include "lib/json_record.h"
#include "server/app_state.h"
#include "server/router.h"
#include "support/settings_env.h"
#include "support/test_support.h"

namespace quarlo::test {

struct TestPhone {
  std::string id;
  std::uint8_t seed = 0;
  // Applied to the default permissions (role full, every flag, no lists).
  std::function<void(DevicePermissions&)> adjust;
};

// The phones every harness pairs; each differs from kFullPhone in one way.
extern const TestPhone kFullPhone;      // role full, every flag
extern const TestPhone kOtherPhone;     // the same, for pins that leave it out
extern const TestPhone kOperatePhone;   // role operate, every flag
extern const TestPhone kViewPhone;      // role view, every flag
extern const TestPhone kNoBrowsePhone;  // canBrowseFiles false
extern const TestPhone kNoSessionsPhone;  // allowedSessions []

class FilesHarness : public testing::Test {
 protected:
  // `extra` phones are paired too; `options` lets a test drive the clocks.
  explicit FilesHarness(std::vector<TestPhone> extra = {}, AppStateOptions options = {});
  ~FilesHarness() override;

  // A fresh daemon state and router over the same phones and sessions, as a
  // daemon restarted with `options` (its start settings, say) would have.
  void restart(AppStateOptions options);

  const std::string& home() const { return home_.path(); }
  // Makes a folder (and its parents) under HOME; returns its path.
  std::string make_folder(const std::string& relative) const;

  // Starts a shell session in `folders` through POST /admin/sessions;
  // `devices` pins it to those device ids. A test failure when it does not
  // answer 201.
  void start_session(const std::string& id, const std::vector<std::string>& folders,
                     std::optional<std::vector<std::string>> devices = std::nullopt);

  // A request signed by `p` over `signed_path` (the target when empty),
  // from a LAN address.
  HttpResponse phone(const TestPhone& p, std::string_view method, const std::string& target,
                     std::optional<json::Json> body = std::nullopt,
                     std::string signed_path = "");
  // The same with raw body bytes and an optional content type.
  HttpResponse phone_bytes(const TestPhone& p, std::string_view method, const std::string& target,
                           std::string body, std::optional<std::string> content_type,
                           std::string signed_path = "");
  // Unsigned, from an address of its own each call, so 401s never add up to
  // a lockout.
  HttpResponse anonymous(std::string_view method, const std::string& target);
  HttpResponse admin(std::string_view method, const std::string& target,
                     std::optional<json::Json> body = std::nullopt);

  static json::Json body_of(const HttpResponse& r);
  static std::string error_of(const HttpResponse& r);

  TempHome home_;
  SettingsEnv settings_;
  TempDir logs_;
  ScopedEnv bin_{"QUARLO_SESSION_HOST_BIN", quarlo_bin()};
  ScopedEnv log_{"QUARLO_SESSION_HOST_LOG", logs_.file("host.log")};
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Router> router_;

 private:
  HttpResponse send(Request req);
  DeviceTable devices_;
  std::uint8_t next_probe_ = 0;
};

}  // namespace quarlo::test
