// How failures reach the user and the program: each error form as its
// sentence, the background-service view, page errors reported at most five
// a minute, and the content policy watch of the rig itself.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  INTERNAL_SENTENCE, NOT_BUILT_SENTENCE, OFFLINE_SENTENCE, adminError, device, fail, openScreen, sharedBrowser,
} from "./rig/index.mjs";

const rig = sharedBrowser(test);

const devicesScreen = (t, answers) =>
  openScreen(rig, t, "Devices", { admin_devices: { devices: [device("d1", "Pixel")] }, ...answers });

test("each error form shows as its sentence", async (t) => {
  const argumentError =
    "invalid args `name` for command `admin_rename_device`: command admin_rename_device missing required key name";
  const cases = [
    ["argument error", argumentError, argumentError],
    ["seam not built yet", NOT_BUILT_SENTENCE, NOT_BUILT_SENTENCE],
    ["internal", adminError("internal", INTERNAL_SENTENCE, { detail: "bad body: expected value" }), INTERNAL_SENTENCE],
  ];
  for (const [what, error, sentence] of cases) {
    await t.test(what, async (st) => {
      const { page } = await devicesScreen(st, { admin_rename_device: fail(error) });
      const card = page.locator("[data-device=d1]");
      await card.getByRole("button", { name: "Manage" }).click();
      await card.getByRole("button", { name: "Rename" }).click();
      await card.getByRole("textbox").fill("Kitchen");
      await card.getByRole("button", { name: "Save" }).click();
      assert.equal(await card.locator(".error-message").textContent(), sentence);
    });
  }
});

test("a service that does not answer shows the background-service view, and Retry loads again", async (t) => {
  let down = true;
  const { page, bridge } = await devicesScreen(t, {
    admin_devices: () => (down ? fail(adminError("offline", OFFLINE_SENTENCE)) : { devices: [device("d1", "Pixel")] }),
  });
  const view = page.locator(".service-down");
  await view.getByText(OFFLINE_SENTENCE).waitFor();
  down = false;
  await view.getByRole("button", { name: "Retry" }).click();
  await bridge.waitForCall("admin_devices", { after: 1 });
  await page.locator("[data-device=d1]").waitFor();
});

test("an uncaught error and a rejected promise are recorded with their stack", async (t) => {
  const { page, bridge } = await rig.open(t);
  await page.evaluate(() => {
    // A listener's exception is uncaught: dispatching goes on past it.
    window.addEventListener("poke", () => {
      throw new Error("boom");
    });
    window.dispatchEvent(new Event("poke"));
    Promise.reject(new TypeError("nope"));
  });
  const boom = await bridge.waitForCall("record_error", { match: (a) => a.message === "boom" });
  const nope = await bridge.waitForCall("record_error", { match: (a) => a.message === "nope" });
  assert.equal(boom.args.what, "error");
  assert.equal(nope.args.what, "unhandledrejection");
  for (const c of [boom, nope]) assert.match(c.args.stack, /Error/);
});

test("twenty errors in a second make at most five reports, and the next minute reports again", async (t) => {
  const { page, bridge } = await rig.open(t);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
  await page.evaluate(() => {
    for (let i = 0; i < 20; i++) reportError(new Error(`burst ${i}`));
  });
  // A call made after the burst arrives after every report of it.
  await page.evaluate(() => window.quarlo.invoke("status_snapshot"));
  assert.equal(bridge.callsOf("record_error").length, 5);
  await page.clock.runFor(60_000);
  await page.evaluate(() => reportError(new Error("later")));
  await bridge.waitForCall("record_error", { match: (a) => a.message === "later" });
});

test("the rig notices a content policy violation", async (t) => {
  const s = await rig.open(t);
  await s.page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true";
    document.body.append(script);
  });
  // The report comes through a binding: wait for it, up to a limit only a
  // lost report reaches.
  for (let i = 0; i < 600 && s.policyViolations.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await s.page.evaluate(() => window.inlineRan === true), false);
  assert.ok(s.policyViolations.length > 0, "the inline script was not reported");
  s.policyViolations.length = 0;
});
