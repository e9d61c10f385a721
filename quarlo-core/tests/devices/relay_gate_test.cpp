// The plaintext relay gate: which frames from the relay tunnel may run while
// plaintext relaying is refused, and what a refused one gets.
#include "devices/relay_gate.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

InnerFrame frame(std::string_view text) {
  auto f = read_inner_frame(text);
  EXPECT_TRUE(f) << text;
  return f ? *f : InnerFrame{};
}

std::string req(const std::string& url, const std::string& surface = "") {
  return R"({"type":"http_req","reqId":"r","method":"GET","url":")" + url + "\"" +
         (surface.empty() ? "" : R"(,"surface":")" + surface + "\"") + "}";
}
std::string open(const std::string& url, const std::string& surface = "") {
  return R"({"type":"ws_open","streamId":"s","url":")" + url + "\"" +
         (surface.empty() ? "" : R"(,"surface":")" + surface + "\"") + "}";
}

constexpr const char* kRefusedReq =
    R"({"type":"http_res","reqId":"r","status":426,"headers":{"content-type":"application/json"},"body":"{\"error\":\"e2e_required\",\"message\":\"this computer accepts only end-to-end encrypted remote connections\"}","isBase64":false})";
constexpr const char* kRefusedOpen =
    R"({"type":"ws_close","streamId":"s","code":1008,"reason":"e2e_required"})";

TEST(PlaintextRelayGate, WhatPassesWhileShut) {
  struct Case {
    std::string text;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {req("/health"), true},           {req("/health?probe=1"), true},
      {req("/whoami"), true},           {req("/whoami#x"), true},
      {req("/health/"), false},         {req("/HEALTH"), false},
      {req("/healthz"), false},         {req("/sessions"), false},
      {req("/e2e"), false},             {open("/e2e"), true},
      {open("/e2e?v=1"), true},         {open("/e2e#f"), true},
      {open("/ws"), false},             {open("/E2E"), false},
      {open("/health"), false},         {req("/admin/x", "preview"), true},
      {open("/anything", "preview"), true}, {req("/health", "Preview"), true},
      {req("/sessions", "other"), false},   {open("/e2e", "other"), true},
      {open("/ws", "other"), false},
      {R"({"type":"http_cancel","reqId":"r"})", true},
      {R"({"type":"ws_data","streamId":"s","data":"x"})", true},
      {R"({"type":"ws_close","streamId":"s"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plaintext_frame_allowed(frame(c.text), true), c.allowed) << c.text;
    EXPECT_TRUE(plaintext_frame_allowed(frame(c.text), false)) << c.text;
  }
}

TEST(PlaintextRelayGate, RefusalsAndTheirOneLine) {
  struct Case {
    std::string text;
    std::optional<std::string> answer;
    const char* line;
  };
  const std::vector<Case> cases = {
      {req("/sessions"), kRefusedReq, "relay: refused a plaintext http_req (relayPlaintext=refuse)\n"},
      {open("/ws"), kRefusedOpen, "relay: refused a plaintext ws_open (relayPlaintext=refuse)\n"},
      {R"({"type":"ws_data","streamId":"s","data":"x"})", std::nullopt,
       "relay: refused a plaintext frame (relayPlaintext=refuse)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto answer = refuse_plaintext_frame(frame(c.text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    std::optional<std::string> text;
    if (answer) text = serialize_outer_frame(*answer);
    EXPECT_EQ(text, c.answer) << c.text;
  }
}

TEST(PlaintextRelayGate, TheSettingIsReadForEveryFrame) {
  const InnerFrame sessions = frame(req("/sessions"));
  test::ScopedEnv shut("QUARLO_RELAY_PLAINTEXT", std::nullopt);
  EXPECT_FALSE(plaintext_frame_allowed(sessions, refuse_plaintext_relay()));
  {
    test::ScopedEnv open_gate("QUARLO_RELAY_PLAINTEXT", " ALLOW ");
    EXPECT_TRUE(plaintext_frame_allowed(sessions, refuse_plaintext_relay()));
  }
  test::ScopedEnv refused("QUARLO_RELAY_PLAINTEXT", "refuse");
  EXPECT_FALSE(plaintext_frame_allowed(sessions, refuse_plaintext_relay()));
}

}  // namespace
}  // namespace quarlo
