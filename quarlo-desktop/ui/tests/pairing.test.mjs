// Pairing a phone: the request, the QR a phone reads, the countdown, and
// the sheet closing when the new phone shows up.
import assert from "node:assert/strict";
import { test } from "node:test";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { device, openScreen, sharedBrowser, statusSnapshot } from "./rig/index.mjs";

const rig = sharedBrowser(test);

// Members in the daemon's order, as it sends them.
const REPLY = {
  code: "q3Jv8kTtR1c0xYbLm2n9Aw",
  qr: { hid: "h-1b2c", hk: "bW9jay1ob3N0LWtleQ", pair: "q3Jv8kTtR1c0xYbLm2n9Aw", url: "http://192.168.1.5:7777", v: 2 },
  ttlMs: 900000,
};

async function openSheet(t, answers = {}) {
  const s = await openScreen(rig, t, "Devices", {
    status_snapshot: statusSnapshot({ devicesRev: 1 }),
    admin_devices: { devices: [device("d1", "Pixel")] },
    admin_pair_device: REPLY,
    ...answers,
  });
  await s.page.locator("[data-device=d1]").waitFor();
  await s.page.getByRole("button", { name: "Pair a phone" }).click();
  s.sheet = s.page.getByRole("dialog", { name: "Pair a phone" });
  return s;
}

test("the sheet sends what was filled in and leaves out what was not", async (t) => {
  const cases = [
    ["everything", async (sheet) => {
      await sheet.getByLabel("Name").fill("Work phone");
      await sheet.getByLabel("Days until it expires").fill("30");
      await sheet.getByRole("button", { name: "Add folder…" }).click(); // cancelled
      await sheet.getByRole("button", { name: "Add folder…" }).click();
      await sheet.locator(".folders code", { hasText: "/srv/a" }).waitFor();
    }, { label: "Work phone", ttlDays: 30, allowedRoots: ["/srv/a"] }],
    ["nothing", async (sheet) => {
      await sheet.getByLabel("Name").fill("   ");
      await sheet.getByRole("button", { name: "Add folder…" }).click(); // cancelled
    }, {}],
  ];
  for (const [what, fill, expected] of cases) {
    await t.test(what, async (st) => {
      const picks = [null, "/srv/a"];
      const { sheet, bridge } = await openSheet(st, { pick_folder: () => picks.shift() ?? null });
      await fill(sheet);
      await bridge.waitForCall("pick_folder");
      await sheet.getByRole("button", { name: "Create code" }).click();
      assert.deepEqual((await bridge.waitForCall("admin_pair_device")).args, expected);
      await sheet.getByText(REPLY.code).waitFor();
    });
  }
});

test("the QR code reads as the reply's qr object, compact, in the daemon's order", async (t) => {
  const { sheet } = await openSheet(t);
  await sheet.getByRole("button", { name: "Create code" }).click();
  const png = PNG.sync.read(await sheet.locator(".qr").screenshot());
  const read = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.ok(read, "the QR code could not be read");
  assert.equal(read.data, JSON.stringify(REPLY.qr));
});

test("the code counts down from its lifetime and says when it expired", async (t) => {
  const { page, sheet } = await openSheet(t);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
  await sheet.getByRole("button", { name: "Create code" }).click();
  const time = sheet.locator(".countdown-time");
  await time.getByText("15:00").waitFor();
  await page.clock.runFor(1000);
  // The clock stands still: nothing but the second that passed can show it.
  await time.getByText("14:59").waitFor();
  await page.clock.runFor(899_000);
  await sheet.getByText("This code has expired.", { exact: false }).waitFor();
  assert.equal(await sheet.locator(".qr").count(), 0);
});

test("a new device after a higher revision closes the sheet with its name", async (t) => {
  const { page, sheet, bridge } = await openSheet(t);
  await sheet.getByRole("button", { name: "Create code" }).click();
  await sheet.getByText(REPLY.code).waitFor();
  bridge.answer({ admin_devices: { devices: [device("d1", "Pixel"), device("d9", "Kitchen")] } });
  await bridge.emit("status-update", statusSnapshot({ devicesRev: 2 }));
  await page.getByRole("status").getByText("Paired “Kitchen”").waitFor();
  await sheet.waitFor({ state: "detached" });
});
