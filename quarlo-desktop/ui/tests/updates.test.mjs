// The update offer on Overview: checked once at load; Install asks how to
// install, then installs and restarts through the shell, or opens the
// download page.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fail, sharedBrowser, statusSnapshot } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const OFFER = {
  body: "Faster pairing.\nFixes a crash on resume.", currentVersion: "1.4.2", date: "2026-12-16",
  rawJson: { version: "1.5.0" }, rid: "7", version: "1.5.0",
};

test("an offered update shows its version and notes, once per load", async (t) => {
  const { page, bridge } = await rig.open(t, { update_check: OFFER });
  await page.getByRole("heading", { name: "Quarlo 1.5.0 is available" }).waitFor();
  await page.getByText("Fixes a crash on resume.").waitFor();
  await page.locator(".rail-tab", { hasText: "Devices" }).click();
  await page.locator(".rail-tab", { hasText: "Overview" }).click();
  await page.getByRole("heading", { name: "Quarlo 1.5.0 is available" }).waitFor();
  assert.equal(bridge.callsOf("update_check").length, 1);
});

test("Install goes the way the program says", async (t) => {
  const cases = [
    ["installed by the program, then restarted", { mode: "self" }, ["update_download_check", "update_install", "restart"]],
    ["from the download page", { mode: "download", newer: true, version: "1.5.0" }, ["update_download_check", "update_download_open"]],
  ];
  for (const [what, mode, order] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await rig.open(st, {
        update_check: OFFER, update_download_check: mode, update_download_open: null, update_install: null, restart: null,
      });
      await page.getByRole("button", { name: "Install" }).click();
      await bridge.waitForCall(order.at(-1));
      const after = bridge.names().slice(bridge.names().indexOf("update_download_check"));
      assert.deepEqual(after.filter((n) => order.includes(n)), order);
      if (mode.mode === "self") assert.deepEqual(bridge.callsOf("update_install")[0].args, { rid: "7" });
    });
  }
});

test("a failure shows its sentence and nothing restarts", async (t) => {
  const cases = [
    ["the check", { update_check: fail("Could not check for updates. Please try again.") }, "Could not check for updates. Please try again."],
    ["the install", { update_check: OFFER, update_download_check: { mode: "self" }, update_install: fail("This part of Quarlo is not built yet."), restart: null },
      "This part of Quarlo is not built yet."],
    ["the download page", { update_check: OFFER, update_download_check: { mode: "download", newer: true, version: "1.5.0" }, update_download_open: fail("Check for updates first.") },
      "Check for updates first."],
  ];
  for (const [what, answers, sentence] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await rig.open(st, answers);
      if (answers.update_check === OFFER) await page.getByRole("button", { name: "Install" }).click();
      await page.getByText(sentence, { exact: true }).waitFor();
      assert.equal(bridge.callsOf("restart").length, 0);
    });
  }
});

test("no update shows nothing", async (t) => {
  const { page, bridge } = await rig.open(t, { update_check: null });
  await bridge.waitForCall("update_check");
  // A round trip after the answer, so the screen has acted on it.
  await bridge.emit("status-update", statusSnapshot());
  await page.locator(".chip[data-state=running]").waitFor();
  assert.equal(await page.locator(".update").count(), 0);
});
