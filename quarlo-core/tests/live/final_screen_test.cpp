// A program that prints a burst and exits: every kind of client ends on the
// program's last screen. The host reads the pseudo-terminal to its end after
// the child exits and flushes what it held back before the Exit frame, so a
// host client, `quarlo native-attach` and a /ws viewer (through the daemon's
// hub and its embedded attach client) all show the last lines. A loop of 20
// runs each: the fault was a race, lost in 10 of 10 runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/files.h"
#include "session_host/emu/emu_terminal.h"
#include "support/daemon_process.h"
#include "support/device_key.h"
#include "support/emu_dump.h"
#include "support/host_harness.h"
#include "support/terminal_harness.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using namespace std::chrono_literals;
using protocol::FrameType;

constexpr int kRuns = 20;
constexpr int kLast = 750000;  // `seq 1 750000` prints about 5 MB
constexpr const char* kProgram = "read x; seq 1 750000";

// The screen holds the program's last 20 lines, in order, one per row.
::testing::AssertionResult shows_last_lines(const std::string& bytes) {
  emu::Terminal t(80, 24);
  t.feed(bytes);
  const std::string screen = test::screen_text(t);
  std::string want;
  for (int n = kLast - 19; n <= kLast; ++n) want += std::to_string(n) + "\n";
  if (screen.find(want) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the screen:\n" << screen;
}

TEST(FinalScreen, AHostClientGetsTheLastScreenBeforeTheExit) {
  test::TempHome home;
  for (int run = 0; run < kRuns; ++run) {
    test::RunningHost host({.id = "f" + std::to_string(run), .command = kProgram});
    auto c = test::HostTestClient::connect(host.socket_path());
    c.hello(test::make_hello(protocol::ClientRole::kInteractive, protocol::ClientKind::kPhone,
                             protocol::Size{80, 24}, true));
    c.send(FrameType::kInput, "\r");
    std::string drawn;
    bool exited = false;
    while (auto f = c.next(30s)) {
      if (f->type == FrameType::kSnapshot) {
        auto snap = protocol::parse_snapshot(f->payload);
        ASSERT_TRUE(snap);
        drawn += snap->repaint;
      } else if (f->type == FrameType::kOutput) {
        auto out = protocol::parse_output(f->payload);
        ASSERT_TRUE(out);
        drawn += out->bytes;
      } else if (f->type == FrameType::kExit) {
        exited = true;
        break;
      }
    }
    ASSERT_TRUE(exited) << "run " << run;
    EXPECT_TRUE(shows_last_lines(drawn)) << "run " << run;
  }
}

TEST(FinalScreen, NativeAttachShowsTheLastScreen) {
  test::TempHome home;
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = "n" + std::to_string(run);
    test::RunningHost host({.id = id, .command = kProgram});
    test::PtyProcess attach({test::quarlo_bin(), "native-attach", id}, 80, 24);
    // Typed once the client has drawn the session's first screen.
    ASSERT_TRUE(test::wait_until([&] { return !attach.drawn().empty(); }));
    attach.type("\r");
    ASSERT_TRUE(attach.wait_exit(60s)) << "run " << run;
    EXPECT_TRUE(shows_last_lines(attach.drawn())) << "run " << run;
  }
}

TEST(FinalScreen, AWsViewerShowsTheLastScreen) {
  test::TempHome home;
  constexpr std::uint8_t kSeed = 7;
  ASSERT_TRUE(make_dirs(home.data_dir(), 0700));
  test::put_file(home.data_dir() + "/device-keys.json",
                 R"([{"id":"phone-1","label":"phone-1","createdAt":"2026-01-01T00:00:00Z",)"
                 R"("publicKey":")" + test::DeviceKey(kSeed).public_text() + R"("}])",
                 0600);
  test::DaemonProcess d(home.path());
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = "w" + std::to_string(run);
    test::RunningHost host({.id = id, .command = kProgram});
    const std::string out = home.path() + "/drawn-" + id;
    auto r = test::run_process({"/usr/bin/python3",
                                test::source_dir() + "/tests/e2e/ws_client.py",
                                "final_screen", "--port", std::to_string(d.port()), "--device",
                                "phone-1", "--seed", std::to_string(kSeed), "--session", id,
                                "--out", out},
                               {}, "", 120s);
    ASSERT_EQ(r.status, 0) << "run " << run << ": " << r.out << r.err;
    EXPECT_TRUE(shows_last_lines(test::file_text(out))) << "run " << run;
  }
}

}  // namespace
}  // namespace quarlo
