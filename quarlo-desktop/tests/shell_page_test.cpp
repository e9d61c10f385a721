// The page in the real program: its first screen shows what the program
// stored, and the Devices screen lists the daemon's phones, through the
// real bridge under an X server of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop_harness.h"
#include "support/host_harness.h"

namespace quarlo::test {
namespace {

constexpr const char* kPage = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const out = {};
  // The poller's first look may come before the program's own daemon has
  // started (with a fresh home even before its token exists): wait for the
  // stored snapshot of the running daemon and the Overview showing it.
  for (let i = 0; i < 600; i++) {
    out.snapshot = await quarlo.invoke("status_snapshot");
    out.chip = document.querySelector(".chip[data-state]")?.dataset.state ?? null;
    out.sessions = text("[data-figure=sessions] dd");
    const s = out.snapshot;
    if (s?.ok && out.chip === "running" && out.sessions === String(s.status.sessions)) break;
    await sleep(100);
  }
  // The Devices screen, retried while the daemon is still starting.
  [...document.querySelectorAll(".rail-tab")].find((b) => b.textContent === "Devices").click();
  for (let i = 0; i < 600; i++) {
    await sleep(100);
    out.devices = text(".devices") ?? text(".screen p.muted") ?? text(".error-message");
    const retry = document.querySelector(".service-down button");
    if (!retry && out.devices !== null) break;
    if (retry && i % 20 === 19) retry.click();
  }
  return out;
)JS";

TEST(ShellPage, ShowsTheStoredStatusAndTheDaemonsDevices) {
  DesktopDesk desk;
  if (!desk.ok()) GTEST_SKIP() << desk.why();
  // One live session in the desk's home, for the daemon to count.
  std::optional<RunningHost> host;
  {
    ScopedEnv home("HOME", desk.home());
    ScopedEnv run_dir("XDG_RUNTIME_DIR", std::nullopt);
    host.emplace(HostOptions{.id = "p1"});
  }
  DesktopProcess app(desk, {.script = kPage});
  ASSERT_TRUE(app.wait_window()) << app.errors();
  auto result = app.next_result(std::chrono::seconds(180));
  ASSERT_TRUE(result) << app.errors();
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  const auto& v = (*result)["value"];
  const auto& s = v["snapshot"];
  ASSERT_TRUE(s.is_object()) << v.dump();
  EXPECT_EQ(s["ok"], true) << v.dump();
  EXPECT_EQ(s["status"]["running"], true) << v.dump();
  EXPECT_EQ(s["status"]["sessions"], 1) << v.dump();
  EXPECT_EQ(v["chip"], "running") << v.dump();
  EXPECT_EQ(v["sessions"], "1") << v.dump();
  // A fresh home has no phone paired.
  EXPECT_EQ(v["devices"], "No phone is paired with this computer yet.") << v.dump();
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
