// Settings: locked keys, one key per change, the host label and its
// placeholder, allowed folders through the picker, the background service
// and the app's preferences.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NOT_BUILT_SENTENCE, cancelThenConfirm, fail, openScreen, settingsView, sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);

const openSettings = (t, answers = {}) =>
  openScreen(rig, t, "Settings", { admin_set_config: ({ patch }) => ({ config: settingsView(patch), ok: true, restartRequired: [] }), ...answers });

const configCalls = (bridge) => bridge.callsOf("admin_set_config").map((c) => c.args);

test("a locked key is disabled and says who set it", async (t) => {
  const { page } = await openSettings(t, { admin_config: { config: settingsView(), locked: ["audit", "allowedRoots"] } });
  const audit = page.getByRole("switch", { name: "Keep a record of activity" });
  assert.equal(await audit.isDisabled(), true);
  assert.match(await page.locator(".switch", { has: audit }).textContent(), /set by your administrator/);
  assert.equal(await page.getByRole("switch", { name: "Phones may type and edit files" }).isDisabled(), false);
  assert.equal(await page.getByRole("button", { name: "Add folder…" }).isDisabled(), true);
});

test("each change sends only its own key", async (t) => {
  const cases = [
    ["audit off", (p) => p.getByRole("switch", { name: "Keep a record of activity" }).click(), { audit: false }],
    ["screen capture on", (p) => p.getByRole("switch", { name: "Phones may see the screen" }).click(), { allowScreenCapture: true }],
    ["the name, trimmed", async (p) => {
      await p.getByRole("textbox", { name: "Name shown on phones" }).fill("  Studio  ");
      await p.getByRole("button", { name: "Save" }).click();
    }, { hostLabel: "Studio" }],
    ["the name emptied", async (p) => {
      await p.getByRole("textbox", { name: "Name shown on phones" }).fill("");
      await p.getByRole("button", { name: "Save" }).click();
    }, { hostLabel: null }],
    ["a folder added", (p) => p.getByRole("button", { name: "Add folder…" }).click(), { allowedRoots: ["/srv/a", "/srv/b"] }],
    ["a folder removed", (p) => p.getByRole("button", { name: "Remove /srv/a" }).click(), { allowedRoots: [] }],
  ];
  for (const [what, act, patch] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await openSettings(st, {
        admin_config: { config: settingsView({ allowedRoots: ["/srv/a"], hostLabel: "Old" }), locked: [] },
        pick_folder: "/srv/b",
      });
      await act(page);
      await bridge.waitForCall("admin_set_config");
      assert.deepEqual(configCalls(bridge), [{ patch }]);
    });
  }
});

test("a switch moves when the daemon took the change", async (t) => {
  const { page, bridge } = await openSettings(t);
  const audit = page.getByRole("switch", { name: "Keep a record of activity" });
  assert.equal(await audit.isChecked(), true);
  await audit.click();
  await bridge.waitForCall("admin_set_config");
  await page.waitForFunction(() => !document.querySelector(".switch input").checked);
});

test("the name field shows this computer's own name as its placeholder", async (t) => {
  const { page } = await openSettings(t, { default_host_label: "studio-mac" });
  const field = page.getByRole("textbox", { name: "Name shown on phones" });
  await page.waitForFunction(() => document.getElementById("host-label")?.placeholder === "studio-mac");
  assert.equal(await field.inputValue(), "");
});

test("a cancelled folder picker sends nothing", async (t) => {
  const { page, bridge } = await openSettings(t, { pick_folder: null });
  await page.getByRole("button", { name: "Add folder…" }).click();
  assert.deepEqual((await bridge.waitForCall("pick_folder")).args, { title: "Choose a folder phones may use" });
  // A later change is the only one sent.
  await page.getByRole("switch", { name: "Keep a record of activity" }).click();
  await bridge.waitForCall("admin_set_config");
  assert.deepEqual(configCalls(bridge), [{ patch: { audit: false } }]);
});

test("the background service: Start and Stop only where it can be managed, Restart after a question", async (t) => {
  const cases = [
    ["not supported", { installed: true, label: "quarlo.service", manager: "none", platform: "linux", supported: false }, false],
    ["not installed", { installed: false, label: null, manager: "systemd", platform: "linux", supported: true }, false],
    ["installed", { installed: true, label: "quarlo.service", manager: "systemd", platform: "linux", supported: true }, true],
  ];
  for (const [what, info, controls] of cases) {
    await t.test(what, async (st) => {
      const s = await openSettings(st, { service_info: info, service_start: null, service_stop: null, daemon_restart: null });
      const { page, bridge } = s;
      await bridge.waitForCall("service_info");
      await page.getByRole("button", { name: "Restart…" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Start", exact: true }).count(), controls ? 1 : 0);
      assert.equal(await page.getByRole("button", { name: "Stop", exact: true }).count(), controls ? 1 : 0);
      if (!info.supported) await page.getByText("The background service cannot be managed from here.").waitFor();
      if (controls) {
        await page.getByRole("button", { name: "Start", exact: true }).click();
        await bridge.waitForCall("service_start");
        await page.getByRole("button", { name: "Stop", exact: true }).click();
        await bridge.waitForCall("service_stop");
      }
      await cancelThenConfirm(s, () => page.getByRole("button", { name: "Restart…" }).click(),
        "Restart the background service?", "Restart", "daemon_restart");
    });
  }
});

test("the app's preferences send their switch; Launch at login only where it is supported", async (t) => {
  const { page, bridge } = await openSettings(t, { set_launch_at_login: null, set_crash_reporting: null });
  await page.getByRole("switch", { name: "Launch at login" }).click();
  assert.deepEqual((await bridge.waitForCall("set_launch_at_login")).args, { on: true });
  await page.getByRole("switch", { name: "Send crash reports" }).click();
  assert.deepEqual((await bridge.waitForCall("set_crash_reporting")).args, { on: false });

  const other = await openSettings(t, { launch_at_login: { enabled: false, supported: false } });
  await other.page.getByRole("switch", { name: "Send crash reports" }).waitFor();
  assert.equal(await other.page.getByRole("switch", { name: "Launch at login" }).count(), 0);
});

test("a refused change shows its sentence and leaves the switch as it was", async (t) => {
  const cases = [
    ["a sentence", "That setting could not be saved. Please try again."],
    ["an argument error", "invalid args `on` for command `set_crash_reporting`: invalid type: string \"x\", expected a boolean"],
    ["work not built yet", NOT_BUILT_SENTENCE],
  ];
  for (const [what, sentence] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await openSettings(st, { set_crash_reporting: fail(sentence) });
      const crash = page.getByRole("switch", { name: "Send crash reports" });
      await crash.click();
      await bridge.waitForCall("set_crash_reporting");
      await page.getByText(sentence, { exact: true }).waitFor();
      assert.equal(await crash.isChecked(), true);
    });
  }
});

test("what phones may do, and the admin address, are shown", async (t) => {
  const { page } = await openSettings(t, { admin_endpoint: { host: "127.0.0.1", port: 40123 } });
  await page.getByText("Start new sessions").waitFor();
  await page.getByText("Watch and read only — no input.").waitFor();
  assert.equal(await page.locator("table.caps tr", { hasText: "Read history" }).locator("td").nth(1).textContent(), "Full, Operate, View");
  await page.getByText("http://127.0.0.1:40123/admin").waitFor();
});
