// Devices: the list, each change as exactly one call of the program's form,
// locked flags, removal after a question in the page, and the lockout banner.
import assert from "node:assert/strict";
import { test } from "node:test";
import { device, openScreen, sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const PHONE = device("d1", "Pixel", { canBrowseFiles: true });
const VIEWER = device("d2", "Tablet", { role: "view" });

async function openDevices(t, answers = {}) {
  const s = await openScreen(rig, t, "Devices", { admin_devices: { devices: [PHONE, VIEWER] }, ...answers });
  await s.page.locator("[data-device=d1]").waitFor();
  return s;
}

// Calls other than the reading ones the screen makes on its own.
const changes = (bridge) =>
  bridge.calls.filter((c) => c.kind === "invoke" && !/^(status_snapshot|usage_notice_pending|policy_refusal|update_check|admin_devices|admin_auth_lockouts)$/.test(c.name));

test("the listed devices show", async (t) => {
  const { page } = await openDevices(t);
  assert.deepEqual(await page.locator(".device-label").allTextContents(), ["Pixel", "Tablet"]);
});

test("renaming sends the trimmed name and loads the list again", async (t) => {
  const { page, bridge } = await openDevices(t, { admin_rename_device: { ok: true } });
  const card = page.locator("[data-device=d1]");
  await card.getByRole("button", { name: "Manage" }).click();
  await card.getByRole("button", { name: "Rename" }).click();
  await card.getByRole("textbox").fill("  Kitchen  ");
  await card.getByRole("button", { name: "Save" }).click();
  const call = await bridge.waitForCall("admin_rename_device");
  assert.deepEqual(call.args, { id: "d1", name: "Kitchen" });
  await bridge.waitForCall("admin_devices", { after: 1 });
});

test("each control sends exactly one call in the program's form", async (t) => {
  const cases = [
    ["role", (card) => card.locator("select.role").selectOption("operate"),
      { name: "admin_set_device_role", args: { id: "d1", role: "operate" } }],
    ["block", (card) => card.locator("input.blocked").click(),
      { name: "admin_set_device_blocked", args: { id: "d1", blocked: true } }],
    ["permission on", (card) => card.locator("[data-flag=canGit] input").click(),
      { name: "admin_set_device_permissions", args: { id: "d1", patch: { canGit: true } } }],
    ["permission off", (card) => card.locator("[data-flag=canBrowseFiles] input").click(),
      { name: "admin_set_device_permissions", args: { id: "d1", patch: { canBrowseFiles: false } } }],
  ];
  for (const [what, act, expected] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await openDevices(st, { [expected.name]: { ok: true } });
      const card = page.locator("[data-device=d1]");
      await card.getByRole("button", { name: "Manage" }).click();
      await act(card);
      await bridge.waitForCall(expected.name);
      await bridge.waitForCall("admin_devices", { after: 1 });
      assert.deepEqual(changes(bridge).map(({ name, args }) => ({ name, args })), [expected]);
    });
  }
});

test("a view-only device shows the full-only flags off and locked, with the reason", async (t) => {
  const { page } = await openDevices(t);
  const card = page.locator("[data-device=d2]");
  await card.getByRole("button", { name: "Manage" }).click();
  await card.getByText("Only full access can do this — change the access level first.").waitFor();
  const locked = await card.locator(".flag:has(input:disabled)").evaluateAll((ls) => ls.map((l) => l.dataset.flag));
  assert.deepEqual(locked, ["canCreate", "canWriteFiles", "canGit", "canCapture", "canKill", "canPreview"]);
  assert.equal(await card.locator("input:disabled:checked").count(), 0);
  // A device with full access has nothing locked.
  const full = page.locator("[data-device=d1]");
  await full.getByRole("button", { name: "Manage" }).click();
  assert.equal(await full.locator("input[type=checkbox]:disabled").count(), 0);
});

test("removing asks in the page first, and only then sends the call", async (t) => {
  const { page, bridge } = await openDevices(t, { admin_revoke_device: { ok: true } });
  const card = page.locator("[data-device=d2]");
  await card.getByRole("button", { name: "Manage" }).click();
  await card.getByRole("button", { name: "Remove" }).click();
  const dialog = page.getByRole("dialog", { name: "Remove “Tablet”?" });
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  await card.getByRole("button", { name: "Remove" }).click();
  assert.equal(bridge.callsOf("admin_revoke_device").length, 0);
  await dialog.getByRole("button", { name: "Remove" }).click();
  assert.deepEqual((await bridge.waitForCall("admin_revoke_device")).args, { id: "d2" });
});

test("the lockout banner's Clear unlocks and loads the lockouts again", async (t) => {
  let locked = [{ expiresInSecs: 600, failures: 9, ip: "192.168.1.20" }];
  const { page, bridge } = await openDevices(t, {
    admin_auth_lockouts: () => ({ lockouts: locked }),
    admin_auth_unlock: () => {
      locked = [];
      return { cleared: 1, ip: null };
    },
  });
  const banner = page.locator(".lockout-banner");
  await banner.getByRole("button", { name: "Clear" }).click();
  assert.deepEqual((await bridge.waitForCall("admin_auth_unlock")).args, {});
  await bridge.waitForCall("admin_auth_lockouts", { after: 1 });
  await banner.waitFor({ state: "detached" });
});
