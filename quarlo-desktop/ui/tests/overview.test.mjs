// The Overview: the status at load and as the program pushes it, the
// service-down form, the administrator banner and the usage notice.
import assert from "node:assert/strict";
import { test } from "node:test";
import { OFFLINE_SENTENCE, sharedBrowser, statusSnapshot } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const figure = (page, name) => page.locator(`[data-figure=${name}] dd`).textContent();

test("the first call is status_snapshot, and no snapshot yet shows Connecting…", async (t) => {
  const { page, bridge } = await rig.open(t);
  await page.getByText("Connecting…").waitFor();
  assert.deepEqual(bridge.calls.find((c) => c.kind === "invoke").name, "status_snapshot");
});

test("a status-update shows the running service with its figures", async (t) => {
  const { page, bridge } = await rig.open(t);
  await bridge.waitForCall("status_snapshot");
  await bridge.emit("status-update", statusSnapshot({ running: true, sessions: 2, devices: 1 }));
  await page.locator(".chip[data-state=running]", { hasText: "Running" }).waitFor();
  assert.equal(await figure(page, "sessions"), "2");
  assert.equal(await figure(page, "devices"), "1");
  assert.equal(await figure(page, "version"), "1.4.2");
  assert.equal(await figure(page, "up-for"), "1 h 2 min");
  await bridge.emit("status-update", statusSnapshot({ running: false }));
  await page.locator(".chip[data-state=stopped]", { hasText: "Stopped" }).waitFor();
});

test("the failure form shows its sentence and Retry asks the service again", async (t) => {
  const { page, bridge } = await rig.open(t, {
    status_snapshot: { error: OFFLINE_SENTENCE, kind: "offline", ok: false },
    admin_status: statusSnapshot({ sessions: 5 }).status,
  });
  await page.getByText(OFFLINE_SENTENCE).waitFor();
  await page.getByRole("button", { name: "Retry" }).click();
  await bridge.waitForCall("admin_status");
  await page.locator(".chip[data-state=running]").waitFor();
  assert.equal(await figure(page, "sessions"), "5");
});

test("a pending usage notice shows once and its button acknowledges it", async (t) => {
  const { page, bridge } = await rig.open(t, { usage_notice_pending: true });
  const notice = page.getByRole("region", { name: "Usage reports" });
  await notice.getByRole("button", { name: "Got it" }).click();
  await bridge.waitForCall("ack_usage_notice");
  await notice.waitFor({ state: "detached" });
  // Back on the Overview later: the notice was asked for once per load.
  await page.locator(".rail-tab", { hasText: "Devices" }).click();
  await page.locator(".rail-tab", { hasText: "Overview" }).click();
  await page.locator(".screen-title", { hasText: "Overview" }).waitFor();
  assert.equal(bridge.callsOf("ack_usage_notice").length, 1);
});

test("a policy refusal shows the administrator banner", async (t) => {
  const reason = "The signed settings do not match this computer.";
  const { page } = await rig.open(t, { policy_refusal: { reason } });
  const banner = page.locator(".policy-banner");
  await banner.waitFor();
  assert.match(await banner.textContent(), /administrator/);
  assert.match(await banner.textContent(), new RegExp(reason));
});
