// The page's commands and events in the real program: `quarlo.invoke`,
// `quarlo.on` and `off` in the web view, under an X server of the test's
// own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "desktop_harness.h"
#include "support/http_client.h"

namespace quarlo::test {
namespace {

// Runs once per page load; the page's own view of the bridge.
constexpr const char* kCalls = R"JS(
  const settle = async (p) => {
    try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; }
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const out = {};
  out.tunnel = await settle(quarlo.invoke("tunnel_set", {}));
  out.unknown = await settle(quarlo.invoke("Admin_status"));
  out.me = await settle(quarlo.invoke("cloud_me"));
  out.bytes = await settle(quarlo.invoke("attach_session", new Uint8Array([1, 2, 3])));
  out.bytesFree = await settle(quarlo.invoke("status_snapshot", new ArrayBuffer(2)));
  out.cases = await settle(quarlo.invoke("support_cases"));
  // The poller's first snapshot, once it is stored.
  let snapshot = null;
  for (let i = 0; i < 600 && snapshot === null; i++) {
    snapshot = await quarlo.invoke("status_snapshot");
    if (snapshot === null) await sleep(100);
  }
  out.snapshot = snapshot;
  // The daemon starts after the poller: "network" until it answers.
  for (let i = 0; i < 600; i++) {
    out.cloudStatus = await settle(quarlo.invoke("cloud_status"));
    if (out.cloudStatus.ok || out.cloudStatus.error.kind !== "network") break;
    await sleep(100);
  }
  // No one signed in: linking fails before any request, with a cloud error.
  out.link = await settle(quarlo.invoke("cloud_link_this_mac", { teamSlug: "t1" }));
  // Members in the order the program wrote them, for replies and errors alike.
  out.order = { snapshot: Object.keys(snapshot ?? {}), cloudError: Object.keys(out.link.error ?? {}) };

  const marker = { ok: false, kind: "test", error: "pushed " + Math.random() };
  const heard = [], removed = [];
  const isMarker = (p) => p && p.error === marker.error;
  quarlo.on("status-update", (p) => { if (isMarker(p)) heard.push(p); });
  const gone = (p) => { if (isMarker(p)) removed.push(p); };
  quarlo.on("status-update", gone);
  quarlo.off("status-update", gone);
  const unsubscribed = [];
  quarlo.on("status-update", (p) => { if (isMarker(p)) unsubscribed.push(p); })();
  await quarlo.shell("test_emit", { event: "status-update", payload: marker });
  for (let i = 0; i < 300 && heard.length === 0; i++) await sleep(100);
  await sleep(500);  // a second delivery would be in by now
  out.heard = heard;
  out.removed = removed.length + unsubscribed.length;
  out.marker = marker;
  return out;
)JS";

TEST(ShellIpc, ThePageCallsCommandsAndHearsEventsOnce) {
  DesktopDesk desk;
  if (!desk.ok()) GTEST_SKIP() << desk.why();
  TempDir events;
  const std::string events_file = events.file("events.jsonl");
  DesktopProcess app(desk, {.script = kCalls, .env = {{"QUARLO_TEST_DESKTOP_EVENTS", events_file}}});
  ASSERT_TRUE(app.wait_window()) << app.errors();
  auto result = app.next_result(std::chrono::seconds(120));
  ASSERT_TRUE(result) << app.errors();
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  const auto& v = (*result)["value"];

  EXPECT_EQ(v["tunnel"]["ok"], false);
  EXPECT_EQ(v["tunnel"]["error"],
            "invalid args `enabled` for command `tunnel_set`: command tunnel_set missing required key enabled");
  EXPECT_EQ(v["unknown"]["error"], "Command Admin_status not found");
  // No one signed in: the desk's bus has no secret store.
  EXPECT_EQ(v["me"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  // The daemon this desktop started has no link.
  EXPECT_EQ(v["cloudStatus"].value("ok", false), true) << v["cloudStatus"].dump();
  EXPECT_EQ(v["cloudStatus"].value("value", nlohmann::json()).value("linked", true), false) << v["cloudStatus"].dump();
  EXPECT_EQ(v["bytes"]["error"], "invalid args `id` for command `attach_session`: command attach_session expected a "
                                 "value for key id but the IPC call used a bytes payload");
  EXPECT_EQ(v["bytesFree"]["ok"], true);
  EXPECT_EQ(v["cases"]["value"], nlohmann::json::array());

  // The stored snapshot is one the poller sent (the daemon may have
  // started answering between two polls).
  std::istringstream lines(file_text(events_file));
  bool sent_it = false;
  for (std::string line; std::getline(lines, line);) {
    auto sent = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(sent.is_discarded()) << line;
    if (sent["payload"] == v["snapshot"]) sent_it = true;
  }
  EXPECT_TRUE(sent_it) << v["snapshot"].dump() << "\n" << file_text(events_file);
  EXPECT_TRUE(v["snapshot"].contains("ok")) << v["snapshot"].dump();
  const auto snapshot_keys = v["order"]["snapshot"].get<std::vector<std::string>>();
  EXPECT_TRUE(snapshot_keys == std::vector<std::string>({"error", "kind", "ok"}) ||
              snapshot_keys == std::vector<std::string>({"ok", "status"}))
      << v["order"].dump();
  EXPECT_EQ(v["link"]["error"]["kind"], "auth") << v["link"].dump();
  EXPECT_EQ(v["order"]["cloudError"], nlohmann::json::array({"kind", "message", "detail"})) << v["order"].dump();

  EXPECT_EQ(v["heard"], nlohmann::json::array({v["marker"]}));
  EXPECT_EQ(v["removed"], 0);
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

// Restarting the daemon the program runs: stopped and bound again at once,
// serving after the reply.
TEST(ShellIpc, DaemonRestartStartsTheInProcessDaemonAgain) {
  DesktopDesk desk;
  if (!desk.ok()) GTEST_SKIP() << desk.why();
  constexpr const char* kRestart = R"JS(
    const settle = async (p) => {
      try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; }
    };
    return { restart: await settle(quarlo.invoke("daemon_restart")),
             policy: await settle(quarlo.invoke("policy_refusal")) };
  )JS";
  DesktopProcess app(desk, {.script = kRestart});
  ASSERT_TRUE(app.wait_window()) << app.errors();
  auto result = app.next_result(std::chrono::seconds(120));
  ASSERT_TRUE(result) << app.errors();
  ASSERT_EQ((*result)["ok"], true) << result->dump();
  const auto& v = (*result)["value"];
  EXPECT_EQ(v["restart"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(v["policy"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(http_get(desk.port(), "/health").status, 200);
  const std::string log = file_text(desk.home() + "/.local/state/com.orvane.quarlo.desktop/daemon.log");
  std::size_t bound = 0;
  for (auto at = log.find("bound; serving"); at != std::string::npos; at = log.find("bound; serving", at + 1)) ++bound;
  EXPECT_EQ(bound, 2u) << log;
  EXPECT_EQ(app.terminate(), 0) << app.errors();
}

}  // namespace
}  // namespace quarlo::test
