// Sessions: start, rename, end after a question, open in a terminal (and
// once more when it is already open), and a daemon refusal shown in place.
import assert from "node:assert/strict";
import { test } from "node:test";
import { adminError, fail, openScreen, session, sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const AGENTS = { agents: [{ id: "shell", installed: true, label: "Shell" }, { id: "claude", installed: true, label: "Claude" }] };

async function openSessions(t, answers = {}) {
  const s = await openScreen(rig, t, "Sessions", {
    admin_sessions: { sessions: [session("build", { name: "Build", agent: "shell", cwd: "/srv/app" })] },
    admin_agents: AGENTS,
    ...answers,
  });
  s.row = s.page.locator("[data-session=build]");
  await s.row.waitFor();
  return s;
}

test("a new session takes its agent from the list and its folder from the picker", async (t) => {
  const { page, bridge } = await openSessions(t, { pick_folder: "/srv/web", admin_create_session: { id: "web" } });
  await page.getByRole("button", { name: "New session" }).click();
  const form = page.getByRole("form", { name: "New session" });
  await form.getByLabel("Name").fill(" web ");
  await form.getByLabel("Agent").selectOption("claude");
  await form.getByRole("button", { name: "Choose folder…" }).click();
  await form.getByText("/srv/web").waitFor();
  await form.getByRole("button", { name: "Start session" }).click();
  assert.deepEqual((await bridge.waitForCall("admin_create_session")).args, { id: "web", agent: "claude", cwd: "/srv/web" });
  await bridge.waitForCall("admin_sessions", { after: 1 });
});

test("rename, end and open each send their call", async (t) => {
  const cases = [
    ["rename", async ({ row }) => {
      await row.getByRole("button", { name: "Rename" }).click();
      await row.getByRole("textbox").fill("Deploy");
      await row.getByRole("button", { name: "Save" }).click();
    }, "admin_rename_session", { id: "build", name: "Deploy" }],
    ["end", async ({ row, page, bridge }) => {
      await row.getByRole("button", { name: "End" }).click();
      const dialog = page.getByRole("dialog", { name: "End “Build”?" });
      await dialog.waitFor();
      assert.equal(bridge.callsOf("admin_kill_session").length, 0);
      await dialog.getByRole("button", { name: "End session" }).click();
    }, "admin_kill_session", { id: "build" }],
    ["open", async ({ row }) => {
      await row.getByRole("button", { name: "Open in terminal" }).click();
    }, "attach_session", { id: "build", name: "Build" }],
  ];
  for (const [what, act, name, args] of cases) {
    await t.test(what, async (st) => {
      const s = await openSessions(st, { admin_rename_session: {}, admin_kill_session: { ok: true }, attach_session: "opened" });
      await act(s);
      assert.deepEqual((await s.bridge.waitForCall(name)).args, args);
    });
  }
});

test("a session already open offers another window, which forces it", async (t) => {
  const { row, bridge } = await openSessions(t, { attach_session: ({ force }) => (force ? "opened" : "alreadyOpen") });
  await row.getByRole("button", { name: "Open in terminal" }).click();
  await row.getByRole("button", { name: "Open another window" }).click();
  const second = await bridge.waitForCall("attach_session", { after: 1 });
  assert.deepEqual(second.args, { id: "build", name: "Build", force: true });
  await row.getByRole("button", { name: "Open another window" }).waitFor({ state: "detached" });
});

test("a refusal of the daemon shows its message, and its detail only under Details", async (t) => {
  const refusal = adminError("http", "That folder is outside the folders this computer allows.", {
    status: 403,
    detail: "HTTP 403: root outside allowed roots",
  });
  const { page } = await openSessions(t, { pick_folder: "/etc", admin_create_session: fail(refusal) });
  await page.getByRole("button", { name: "New session" }).click();
  const form = page.getByRole("form", { name: "New session" });
  await form.getByLabel("Name").fill("x");
  await form.getByRole("button", { name: "Choose folder…" }).click();
  await form.getByRole("button", { name: "Start session" }).click();
  const note = form.getByRole("alert");
  await note.getByText(refusal.message).waitFor();
  const detail = note.getByText(refusal.detail);
  assert.equal(await detail.isVisible(), false);
  await note.getByText("Details").click();
  await detail.waitFor({ state: "visible" });
});
