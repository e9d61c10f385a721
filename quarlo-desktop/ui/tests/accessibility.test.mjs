// Every screen, filled as a busy computer would fill it: axe-core finds
// no serious or critical fault, and the Tab key reaches every control with
// a visible focus mark.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  cloudStatus, device, openScreen, seriousViolations, session, sharedBrowser, statusSnapshot, tabWalk, tunnelStatus,
} from "./rig/index.mjs";

const rig = sharedBrowser(test);

const FULL = {
  status_snapshot: statusSnapshot({ devices: 1, sessions: 1 }),
  usage_notice_pending: true,
  policy_refusal: { reason: "bad_signature" },
  update_check: { body: "Faster pairing.", currentVersion: "1.4.2", date: null, rawJson: null, rid: "1", version: "1.5.0" },
  admin_devices: { devices: [device("d1", "Pixel", { canBrowseFiles: true })] },
  admin_auth_lockouts: { lockouts: [{ expiresInSecs: 60, failures: 9, ip: "192.168.1.20" }] },
  admin_sessions: { sessions: [session("s-1", { agent: "shell", cwd: "/srv/a", name: "Build", subscribers: 1 })] },
  admin_agents: { agents: [{ id: "shell", installed: true, label: "Shell" }] },
  admin_audit: { days: ["2026-12-17", "2026-12-16"] },
  admin_audit_day: {
    entries: [{ actor: "token", detail: { day: "2026-12-01" }, kind: "audit-delete", role: "full", seq: 1, ts: "2026-12-17T10:00:00Z" }],
    integrity: { missing: 1, repeated: 0, unreadable: 0 }, timezone: "UTC", total: 300, truncated: true,
  },
  service_info: { installed: true, label: "quarlo.service", manager: "systemd", platform: "linux", supported: true },
  cloud_me: { email: "ada@quarlo.test", teams: [{ name: "Home", slug: "t1" }] },
  cloud_status: cloudStatus({ linked: true, needsRelink: { since: 1 }, url: "https://cloud.quarlo.test" }),
  tunnel_status: tunnelStatus({ available: true, cloudLinked: true, enabled: true }),
  support_cases: [{ id: "c-1", status: "open", token: "t" }],
  support_email_setting: "help@quarlo.test",
};

const SCREENS = ["Overview", "Devices", "Sessions", "Activity", "Settings", "Account", "Support"];

test("every screen passes axe-core and is reachable with Tab, with its focus shown", async (t) => {
  for (const name of SCREENS) {
    await t.test(name, async (st) => {
      const { page } = await openScreen(rig, st, name, FULL);
      // Let the screen's loads land before it is judged.
      await page.waitForFunction(() => document.querySelectorAll(".screen button").length > 0);
      await page.waitForTimeout(300);
      assert.deepEqual(await seriousViolations(page), []);
      const walk = await tabWalk(page);
      assert.deepEqual(walk.missed, [], "controls Tab never reached");
      assert.deepEqual(walk.unmarked, [], "controls focused without a visible mark");
    });
  }
});

test("an open question in the page passes axe-core too", async (t) => {
  const { page } = await openScreen(rig, t, "Activity", FULL);
  await page.getByRole("button", { name: "Delete this day" }).click();
  await page.getByRole("dialog").waitFor();
  assert.deepEqual(await seriousViolations(page), []);
});
