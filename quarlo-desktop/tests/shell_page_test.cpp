// The page in the real program: its first screen shows what the program
// stored, and the Devices screen lists the daemon's phones, through the
// real bridge under an X server of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "desktop_harness.h"

namespace quarlo::test {
namespace {

constexpr const char* kPage = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const out = {};
  // The stored snapshot, once the poller has one, and the Overview showing it.
  for (let i = 0; i < 600; i++) {
    out.snapshot = await quarlo.invoke("status_snapshot");
    out.chip = document.querySelector(".chip[data-state]")?.dataset.state ?? null;
    out.sentence = text(".service-down .error-message");
    out.sessions = text("[data-figure=sessions] dd");
    const s = out.snapshot;
    if (s && (s.ok ? out.chip === (s.status.running ? "running" : "stopped") && out.sessions === String(s.status.sessions)
                   : out.sentence === s.error)) break;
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
  DesktopProcess app(desk, {.script = kPage});
  ASSERT_TRUE(app.wait_window()) << app.errors();
  auto result = app.next_result(std::chrono::seconds(180));
  ASSERT_TRUE(result) << app.errors();
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  const auto& v = (*result)["value"];
  const auto& s = v["snapshot"];
  ASSERT_TRUE(s.is_object()) << v.dump();
  if (s["ok"] == true) {
    EXPECT_EQ(v["chip"], s["status"]["running"] == true ? "running" : "stopped") << v.dump();
    EXPECT_EQ(v["sessions"], s["status"]["sessions"].dump()) << v.dump();
  } else {
    EXPECT_EQ(v["sentence"], s["error"]) << v.dump();
  }
  // A fresh home has no phone paired.
  EXPECT_EQ(v["devices"], "No phone is paired with this computer yet.") << v.dump();
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
