// The frame: the rail's screens, and the keyboard reaching each.
import assert from "node:assert/strict";
import { test } from "node:test";
import { sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);

test("the rail shows every screen, and each tab opens its own", async (t) => {
  const { page } = await rig.open(t);
  const tabs = await page.locator(".rail-tab").allTextContents();
  assert.deepEqual(tabs, ["Overview", "Devices", "Sessions", "Activity", "Settings", "Account", "Support"]);
  for (const name of ["Activity", "Settings", "Account", "Support"]) {
    await page.locator(".rail-tab", { hasText: name }).click();
    await page.locator("h1.screen-title", { hasText: name }).waitFor();
    assert.equal(await page.locator(".rail-tab[aria-current=page]").textContent(), name);
  }
});

test("the keyboard reaches the rail and shows where it is", async (t) => {
  const { page } = await rig.open(t);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => {
    const e = document.activeElement;
    return { text: e?.textContent, outline: getComputedStyle(e).outlineStyle };
  });
  assert.equal(focused.text, "Devices");
  assert.notEqual(focused.outline, "none");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator(".rail-tab[aria-current=page]").textContent(), "Devices");
});
