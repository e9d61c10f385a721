// Support: writing to the team (with this computer's details when asked),
// the messages sent from here with their status, the support address and
// "Copy details".
import assert from "node:assert/strict";
import { test } from "node:test";
import { fail, openScreen, sharedBrowser } from "./rig/index.mjs";

const rig = sharedBrowser(test);
const DIAGNOSTICS = "Quarlo 1.4.2\nLinux 6.1\ndaemon: running";
const OLDER = { id: "c-1", status: "closed", token: "tok-1" };

const openSupport = (t, answers = {}) =>
  openScreen(rig, t, "Support", {
    copy_diagnostics: DIAGNOSTICS,
    send_support_case: ({ message }) => ({ id: `c-${message.length}`, status: "open", token: "tok-new" }),
    support_case_status: "answered",
    ...answers,
  });

test("a message is sent with what was filled in, and with the details only when asked", async (t) => {
  const cases = [
    ["help, no details", { kind: "A request for help", include: false, contact: "" }, { kind: "support", message: "It stopped" }],
    ["feedback with details and contact", { kind: "Feedback", include: true, contact: " ada@quarlo.test " },
      { contact: "ada@quarlo.test", diagnostics: DIAGNOSTICS, kind: "feedback", message: "It stopped" }],
  ];
  for (const [what, form, sent] of cases) {
    await t.test(what, async (st) => {
      const { page, bridge } = await openSupport(st);
      await page.getByRole("radio", { name: form.kind }).check();
      await page.getByRole("textbox", { name: "Message" }).fill("  It stopped ");
      await page.getByRole("textbox", { name: "How to reach you (optional)" }).fill(form.contact);
      if (form.include) await page.getByRole("checkbox", { name: "Include this computer's details" }).check();
      await page.getByRole("button", { name: "Send" }).click();
      assert.deepEqual((await bridge.waitForCall("send_support_case")).args, sent);
      assert.equal(bridge.callsOf("copy_diagnostics").length, form.include ? 1 : 0);
    });
  }
});

test("a sent message comes first in the list, and its status is asked by id", async (t) => {
  const { page, bridge } = await openSupport(t, { support_cases: [OLDER] });
  await page.locator(".cases li", { hasText: "c-1" }).waitFor();
  await page.getByRole("textbox", { name: "Message" }).fill("Hello");
  await page.getByRole("button", { name: "Send" }).click();
  await page.locator(".cases li", { hasText: "c-5" }).waitFor();
  assert.deepEqual(await page.locator(".cases li .mono").allTextContents(), ["c-5", "c-1"]);
  await page.getByRole("button", { name: "Check status of c-5" }).click();
  assert.deepEqual((await bridge.waitForCall("support_case_status")).args, { id: "c-5" });
  await page.locator(".cases li", { hasText: "c-5" }).getByText("answered").waitFor();
});

test("a refused message shows its sentence and keeps what was written", async (t) => {
  const sentence = "Your message could not be sent just now. Please try again in a few minutes.";
  const { page } = await openSupport(t, { send_support_case: fail(sentence) });
  await page.getByRole("textbox", { name: "Message" }).fill("Hello");
  await page.getByRole("button", { name: "Send" }).click();
  await page.getByText(sentence, { exact: true }).waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Message" }).inputValue(), "Hello");
});

test("the support address is a mail link", async (t) => {
  const { page } = await openSupport(t, { support_email_setting: "help@quarlo.test" });
  const link = page.getByRole("link", { name: "help@quarlo.test" });
  assert.equal(await link.getAttribute("href"), "mailto:help@quarlo.test");
  assert.equal(await link.getAttribute("target"), "_blank");
});

test("Copy details puts this computer's details on the clipboard", async (t) => {
  const { page, context, bridge } = await openSupport(t);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: rig.url });
  await page.getByRole("button", { name: "Copy details" }).click();
  await bridge.waitForCall("copy_diagnostics");
  await page.getByText("This computer's details are on the clipboard.").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), DIAGNOSTICS);
});
