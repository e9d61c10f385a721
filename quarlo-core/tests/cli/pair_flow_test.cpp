// The pairing flow in-process, with this Linux seen as a WSL machine behind
// NAT (or not), remote access switched and connected as each test says, a
// clock that moves only when the flow sleeps, and a stand-in for the daemon.
#include "tui/pair.h"

#include <gtest/gtest.h>

#include <mutex>

#include "lib/json_record.h"
#include "support/admin_stand_in.h"
#include "support/fake_time.h"
#include "support/test_support.h"

namespace quarlo::cli {
namespace {

using json::Json;
using test::CannedAnswer;
using namespace std::chrono_literals;

WslProbe wsl_probe(std::optional<std::string> mode) {
  return WslProbe{[] { return true; }, [mode] { return mode; }, [] { return false; }};
}

const std::string kAdvice =
    "Your phone can't reach this computer on your network yet.\n"
    "Windows keeps this Linux on a private network of its own (";
const std::string kAdviceRest =
    "),\n"
    "so a QR code with that address would not work.\n"
    "\n"
    "On Windows 10, remote access is the way in: sign in with `quarlo cloud login`,\n"
    "then run `quarlo pair` again.\n"
    "If you turned it off, run `quarlo remote on` first.\n"
    "\n"
    "Or, on Windows 11 (22H2 or newer), let your network see this Linux:\n"
    "  1. Add these two lines to the file .wslconfig in your Windows user folder:\n"
    "       [wsl2]\n"
    "       networkingMode=mirrored\n"
    "  2. Run `wsl --shutdown` in Windows, reopen this terminal, then run\n"
    "     `quarlo start` and `quarlo pair` again.\n";
const std::string kNotConnected =
    "Remote access is on but isn't connected yet, and your network can't see\n"
    "this Linux. Check `quarlo remote status`, then run `quarlo pair`\n"
    "again in a moment.\n";
const std::string kViaCloud =
    "Windows hides this Linux from your network: the phone connects via the cloud.\n";

class PairFlow : public testing::Test {
 protected:
  PairFlow() {
    in_.wsl = wsl_probe("nat");
    in_.cloud_linked = [this] { return linked_; };
    in_.remote_switch = [this] { return switch_on_; };
    in_.remote_connected = [this] {
      ++looks_;
      return connected_;
    };
    in_.clock = time_.monotonic();
    in_.sleep = [this](std::chrono::milliseconds d) {
      slept_ += d;
      time_.advance(d);
    };
    in_.out = [this](std::string_view t) { out_ += t; };
    in_.err = [this](std::string_view t) { err_ += t; };
  }

  int run(PairOptions options = {}) {
    options.port = server_.port();
    return pair_flow(options, in_);
  }
  void answer_url(const std::string& url) {
    std::lock_guard lock(mu_);
    url_ = url;
  }

  test::TempHome home_;
  test::FakeTime time_;
  PairInputs in_;
  bool linked_ = true;
  bool switch_on_ = true;
  bool connected_ = false;
  int looks_ = 0;
  std::chrono::milliseconds slept_{0};
  std::string out_, err_;
  std::mutex mu_;
  std::string url_ = "wss://m-abc.relay.test/ws";
  test::AdminStandIn server_{[this](const test::ScriptedRequest&) {
    std::lock_guard lock(mu_);
    return CannedAnswer{200, json::dump(Json{{"code", "the-code"}, {"qr", {{"url", url_}}}})};
  }};
};

TEST_F(PairFlow, BehindNatWithRemoteAccessOffOnlyAdvice) {
  for (auto [linked, on] : {std::pair{true, false}, {false, true}, {false, false}}) {
    linked_ = linked;
    switch_on_ = on;
    err_.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(err_.starts_with(kAdvice) && err_.ends_with(kAdviceRest)) << err_;
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(looks_, 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PairFlow, BehindNatAndConnectedThroughTheRelay) {
  connected_ = true;
  EXPECT_EQ(run({.no_qr = true}), 0);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(out_, kViaCloud +
                      "Address:        wss://m-abc.relay.test/ws\n"
                      "One-time code:  the-code\n"
                      "The code works once, for the next 15 minutes.\n");
  EXPECT_EQ(slept_, 0ms);

  out_.clear();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(out_.starts_with(kViaCloud +
                               "Open the quarlo app on your phone and scan the code below.\n"
                               "Your phone can be on any network: it connects through Quarlo.\n"
                               "\nAddress:        wss://m-abc.relay.test/ws\n"))
      << out_;
}

TEST_F(PairFlow, WaitsTwentySecondsForRemoteAccessThenNeedsTheRelayAddress) {
  answer_url("ws://172.20.1.2:38787/ws");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(slept_, kRemoteAccessWait);
  EXPECT_EQ(err_, "Connecting remote access…\n" + kNotConnected);
  EXPECT_EQ(out_, "");
  // The daemon was asked: its answer decided.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(PairFlow, StopsWaitingOnceRemoteAccessConnects) {
  in_.remote_connected = [this] { return ++looks_ > 4; };
  EXPECT_EQ(run({.no_qr = true}), 0);
  EXPECT_EQ(slept_, 3 * kRemoteAccessPoll);
  EXPECT_EQ(err_, "Connecting remote access…\n");
  EXPECT_TRUE(out_.starts_with(kViaCloud)) << out_;
}

TEST_F(PairFlow, OtherNetworkingNeverAsksAboutRemoteAccess) {
  in_.cloud_linked = [] {
    ADD_FAILURE() << "the link was looked up";
    return false;
  };
  in_.remote_switch = in_.cloud_linked;
  in_.remote_connected = in_.cloud_linked;
  answer_url("ws://192.168.1.20:38787/ws");
  for (auto probe : {wsl_probe("mirrored"), wsl_probe(std::nullopt),
                     WslProbe{[] { return false; }, [] { return std::nullopt; },
                              [] { return false; }}}) {
    in_.wsl = probe;
    out_.clear();
    EXPECT_EQ(run({.no_qr = true}), 0) << err_;
    EXPECT_TRUE(out_.starts_with("Address:        ws://192.168.1.20:38787/ws\n")) << out_;
  }
  EXPECT_EQ(err_, "");
}

TEST_F(PairFlow, ATextTooLongForAQrCodeIsRefused) {
  in_.wsl = wsl_probe("mirrored");
  answer_url("ws://" + std::string(2954, 'h') + "/ws");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err_, "quarlo: could not draw the QR code. Try `quarlo pair --no-qr`.\n");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(run({.no_qr = true}), 0);
}

TEST(PairFlowSlow, WaitsTwentySecondsOfRealTime) {
  test::TempHome home;
  test::AdminStandIn server([](const test::ScriptedRequest&) {
    return CannedAnswer{200, R"({"code":"c","qr":{"url":"ws://172.20.1.2:38787/ws"}})"};
  });
  PairInputs in = real_pair_inputs();
  in.wsl = wsl_probe("nat");
  in.cloud_linked = [] { return true; };
  in.remote_switch = [] { return true; };
  in.remote_connected = [] { return false; };
  std::string err;
  in.err = [&](std::string_view t) { err += t; };
  in.out = [](std::string_view) {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pair_flow({.port = server.port()}, in), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRemoteAccessWait);
  EXPECT_EQ(err, "Connecting remote access…\n" + kNotConnected);
}

TEST(RemoteAccess, EnabledNeedsALinkAndTheSwitch) {
  test::TempHome home;
  const std::string config = home.data_dir() + "/config.json";
  test::put_file(config, R"({"remote":true})");
  EXPECT_FALSE(remote_access_enabled());
  test::put_file(home.data_dir() + "/cloud-link.json",
                 R"({"url":"https://cloud.test","token":"tok"})");
  EXPECT_TRUE(remote_access_enabled());
  for (auto text : {R"({"remote":false})", R"({"remote":"true"})", "{}", "not json"}) {
    test::put_file(config, text);
    EXPECT_FALSE(remote_access_enabled()) << text;
  }
}

TEST(QrColour, OnlyATerminalThatTakesColour) {
  using S = std::optional<std::string>;
  struct Case {
    bool terminal;
    S no_color, term;
    bool want;
  };
  const Case cases[] = {
      {true, {}, S("xterm-256color"), true}, {true, {}, {}, true},
      {true, {}, S(""), true},               {true, {}, S("Dumb"), true},
      {true, {}, S("dumb"), false},          {true, S(""), S("xterm"), false},
      {true, S("1"), S("xterm"), false},     {false, {}, S("xterm-256color"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qr_colour_allowed(c.terminal, c.no_color, c.term), c.want)
        << c.terminal << " " << c.no_color.value_or("(unset)") << " " << c.term.value_or("(unset)");
}

}  // namespace
}  // namespace quarlo::cli
