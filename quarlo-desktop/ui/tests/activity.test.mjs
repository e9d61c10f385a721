// Activity: the days, one day with its session filter and "Load more",
// deleting a day after a question in the page, and the daemon's errors.
import assert from "node:assert/strict";
import { test } from "node:test";
import { OFFLINE_SENTENCE, adminError, cancelThenConfirm, fail, openScreen, sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const DAYS = ["2026-12-17", "2026-12-16"];

function entry(i) {
  return {
    actor: "token", detail: { changes: { audit: { from: true, to: false } } }, kind: "config-change",
    role: "full", seq: i, session: i % 2 ? "s-1" : undefined, ts: `2026-12-17T10:${String(i % 60).padStart(2, "0")}:00Z`,
  };
}

// A day of `count` entries, answered as the daemon does: the newest
// `limit` of them (500 when none is given).
function day(count) {
  return ({ limit = 500 }) => ({
    entries: Array.from({ length: count }, (_, i) => entry(i)).slice(Math.max(0, count - limit)),
    integrity: { missing: 0, repeated: 0, unreadable: 0 },
    timezone: "UTC",
    total: count,
    truncated: count > limit,
  });
}

const openActivity = (t, answers = {}) =>
  openScreen(rig, t, "Activity", { admin_audit: { days: DAYS }, admin_audit_day: day(3), ...answers });

test("the days are listed, and the newest is read first", async (t) => {
  const { page, bridge } = await openActivity(t);
  assert.deepEqual(await page.locator(".day").allTextContents(), DAYS);
  assert.deepEqual((await bridge.waitForCall("admin_audit_day")).args, { date: "2026-12-17", limit: 200 });
  await page.locator("table.entries tbody tr").nth(2).waitFor();
  await page.locator(".day", { hasText: "2026-12-16" }).click();
  assert.deepEqual((await bridge.waitForCall("admin_audit_day", { after: 1 })).args, { date: "2026-12-16", limit: 200 });
});

test("a day cut at 200 entries offers Load more, which asks for 400", async (t) => {
  const { page, bridge } = await openActivity(t, { admin_audit_day: day(250) });
  const rows = page.locator("table.entries tbody tr");
  await page.getByRole("button", { name: "Load more" }).click();
  assert.deepEqual((await bridge.waitForCall("admin_audit_day", { after: 1 })).args, { date: "2026-12-17", limit: 400 });
  await rows.nth(249).waitFor();
  await page.getByRole("button", { name: "Load more" }).waitFor({ state: "detached" });
  assert.equal(await rows.count(), 250);
});

test("a session filter sends the session", async (t) => {
  const { page, bridge } = await openActivity(t);
  await bridge.waitForCall("admin_audit_day");
  await page.getByRole("textbox", { name: "Session" }).fill(" s-1 ");
  await page.getByRole("button", { name: "Filter" }).click();
  const call = await bridge.waitForCall("admin_audit_day", { after: 1 });
  assert.deepEqual(call.args, { date: "2026-12-17", limit: 200, session: "s-1" });
});

test("deleting a day asks in the page first, then deletes it and lists the days again", async (t) => {
  const s = await openActivity(t, { admin_delete_audit_day: { ok: true } });
  const { page, bridge } = s;
  const call = await cancelThenConfirm(s, () => page.getByRole("button", { name: "Delete this day" }).click(),
    "Delete the record of 2026-12-17?", "Delete", "admin_delete_audit_day");
  assert.deepEqual(call.args, { date: "2026-12-17" });
  await bridge.waitForCall("admin_audit", { after: 1 });
});

test("the daemon's errors show as they are; the service down offers Retry", async (t) => {
  const cases = [
    ["a refused date", adminError("internal", "That date could not be read.", { detail: "date: 17-12-2026" })],
    ["a refusal of the daemon", adminError("http", "admin token required", { status: 401 })],
    ["the service down", adminError("offline", OFFLINE_SENTENCE, { detail: "background service unreachable: refused" })],
  ];
  for (const [what, error] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await openActivity(st, { admin_audit_day: fail(error) });
      await page.getByText(error.message, { exact: true }).waitFor();
      if (error.kind === "offline") {
        await page.getByRole("button", { name: "Retry" }).click();
        await bridge.waitForCall("admin_audit_day", { after: 1 });
      } else if (error.detail) {
        await page.getByText("Details").click();
        await page.getByText(error.detail).waitFor();
      }
    });
  }
});
