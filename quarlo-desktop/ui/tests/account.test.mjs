// Account: signing in and out, linking this computer to one of the
// account's teams, unlinking after a question, the link's notices, and the
// remote-access switch.
import assert from "node:assert/strict";
import { test } from "node:test";
import { cancelThenConfirm, cloudStatus, fail, openScreen, sharedBrowser, tunnelStatus } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const ME = { email: "ada@quarlo.test", teams: [{ name: "Home", slug: "t1" }, { name: "Work", slug: "t2" }] };
const NOT_LINKED_SENTENCE =
  "Remote access goes through Quarlo. Sign in and link this computer to use it — until then, phones connect on the same network.";

const openAccount = (t, answers = {}) => openScreen(rig, t, "Account", answers);

test("nobody signed in shows Sign in; a sign-in waits for its answer and shows a failure's sentence", async (t) => {
  let answer;
  const { page, bridge } = await openAccount(t, {
    cloud_login: () => new Promise((resolve) => (answer = resolve)),
  });
  await page.getByRole("button", { name: "Sign in" }).click();
  await bridge.waitForCall("cloud_login");
  await page.getByText("Finish signing in in your browser…").waitFor();
  assert.equal(await page.getByRole("button", { name: "Sign in" }).count(), 0);
  answer(fail({ detail: null, kind: "canceled", message: "Signing in took too long. Please try again." }));
  await page.getByText("Signing in took too long. Please try again.", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
});

test("a finished sign-in shows the account; Manage account and Sign out send their calls", async (t) => {
  const { page, bridge } = await openAccount(t, { cloud_login: ME, cloud_open_web: null, cloud_logout: null });
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText("ada@quarlo.test").waitFor();
  await page.getByRole("button", { name: "Manage account" }).click();
  assert.deepEqual((await bridge.waitForCall("cloud_open_web")).args, { path: "/account" });
  await page.getByRole("button", { name: "Sign out" }).click();
  await bridge.waitForCall("cloud_logout");
  await page.getByRole("button", { name: "Sign in" }).waitFor();
});

test("with two teams one is chosen, and linking sends its slug with this computer's name", async (t) => {
  const { page, bridge } = await openAccount(t, { cloud_me: ME, cloud_link_this_mac: { ok: true } });
  await page.getByRole("combobox", { name: "Team" }).selectOption("t2");
  await page.getByRole("button", { name: "Link this computer" }).click();
  assert.deepEqual((await bridge.waitForCall("cloud_link_this_mac")).args, { label: "box-1", teamSlug: "t2" });
  await bridge.waitForCall("cloud_status", { after: 1 });
});

test("a linked computer opens its cloud address, and is unlinked only after the question", async (t) => {
  const s = await openAccount(t, {
    cloud_me: ME, cloud_status: cloudStatus({ linked: true, url: "https://cloud.quarlo.test" }), cloud_unlink: { ok: true, seat_released: true }, open_url: null,
  });
  const { page, bridge } = s;
  await page.getByText("This computer is linked to your account at").waitFor();
  await page.getByRole("button", { name: "https://cloud.quarlo.test" }).click();
  assert.deepEqual((await bridge.waitForCall("open_url")).args, { url: "https://cloud.quarlo.test" });
  await cancelThenConfirm(s, () => page.getByRole("button", { name: "Unlink this computer…" }).click(),
    "Unlink this computer?", "Unlink", "cloud_unlink");
  // Remote access is read again: the link decides what it can do.
  await bridge.waitForCall("tunnel_status", { after: 1 });
});

test("the link's notices show", async (t) => {
  const cases = [
    ["relink", cloudStatus({ linked: true, needsRelink: { since: 1, via: "relay" } }), "Quarlo no longer recognises this computer."],
    ["unread link", cloudStatus({ unreadLink: true }), "This computer holds a link that its background service cannot read."],
  ];
  for (const [what, status, text] of cases) {
    await t.test(what, async (st) => {
      const { page } = await openAccount(st, { cloud_status: status });
      await page.getByText(text).waitFor();
    });
  }
});

test("the account section shows only when the cloud is set up", async (t) => {
  const { page, bridge } = await openAccount(t, { cloud_configured: false, tunnel_set: tunnelStatus({ enabled: true }) });
  await bridge.waitForCall("cloud_configured");
  // A round trip after the answer, so the screen has acted on it.
  await page.getByRole("switch", { name: "Remote access" }).click();
  await bridge.waitForCall("tunnel_set");
  await page.waitForFunction(() => document.querySelector(".switch input")?.checked === true);
  assert.equal(await page.getByRole("heading", { name: "Quarlo account" }).count(), 0);
  assert.equal(bridge.callsOf("cloud_me").length, 0);
});

test("a cloud failure shows its sentence", async (t) => {
  const { page } = await openAccount(t, {
    cloud_status: fail({ detail: "background service unreachable: refused", kind: "network", message: "Could not reach the cloud. Check your connection and try again." }),
  });
  await page.getByText("Could not reach the cloud. Check your connection and try again.", { exact: true }).waitFor();
});

test("remote access refused shows the sentence and leaves the switch off", async (t) => {
  const { page, bridge } = await openAccount(t, { tunnel_set: fail(NOT_LINKED_SENTENCE) });
  const sw = page.getByRole("switch", { name: "Remote access" });
  await sw.click();
  assert.deepEqual((await bridge.waitForCall("tunnel_set")).args, { enabled: true });
  await page.getByText(NOT_LINKED_SENTENCE, { exact: true }).waitFor();
  assert.equal(await sw.isChecked(), false);
});

test("remote access on but not running says it runs with the service in this app", async (t) => {
  const on = tunnelStatus({ available: true, cloudLinked: true, enabled: true, running: false });
  const { page, bridge } = await openAccount(t, { tunnel_status: on, tunnel_set: tunnelStatus({ available: true, cloudLinked: true }) });
  await page.getByText("Remote access runs while the background service runs in this app.").waitFor();
  const sw = page.getByRole("switch", { name: "Remote access" });
  assert.equal(await sw.isChecked(), true);
  await sw.click();
  assert.deepEqual((await bridge.waitForCall("tunnel_set")).args, { enabled: false });
  await page.getByText("Remote access runs while the background service runs in this app.").waitFor({ state: "detached" });
  assert.equal(await sw.isChecked(), false);
});
