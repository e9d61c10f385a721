// Reaching one screen through the rail, and the checks every screen gets:
// axe-core's audit and a walk with the Tab key.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

// Opens the page and chooses the rail's tab `name`; resolves once the
// screen's title shows.
export async function openScreen(rig, t, name, answers = {}, options = {}) {
  const s = await rig.open(t, answers, options);
  await s.page.locator(".rail-tab", { hasText: name }).click();
  await s.page.locator("h1.screen-title", { hasText: name }).waitFor();
  return s;
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// axe-core's violations of impact serious or critical, as "id: target"
// lines. The script goes in through the test channel, not as a page
// script, so the page's content policy stays as the program sets it.
export async function seriousViolations(page) {
  await page.evaluate(`${axeSource}\n;undefined`);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}`));
  });
  return found;
}

// Presses Tab until focus comes back round; answers the controls never
// reached and those reached without a visible focus mark.
export async function tabWalk(page, limit = 200) {
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.__reached = new Set();
    window.__unmarked = [];
  });
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const again = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return false;
      if (window.__reached.has(e)) return true;
      window.__reached.add(e);
      const shows = (el) => el && getComputedStyle(el).outlineStyle !== "none";
      // A switch's box is unseen: its focus shows on the track beside it.
      const marked = e.matches(".switch input") ? shows(e.nextElementSibling) : shows(e);
      if (!marked) window.__unmarked.push(e.outerHTML.slice(0, 120));
      return false;
    });
    if (again) break;
  }
  return page.evaluate(() => {
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const controls = [...document.querySelectorAll("button, input, select, textarea, a[href], summary")].filter(
      // Tab reaches a radio group at its chosen button; arrows do the rest.
      (e) => !e.disabled && visible(e) && !(e.type === "radio" && !e.checked),
    );
    return {
      missed: controls.filter((e) => !window.__reached.has(e)).map((e) => e.outerHTML.slice(0, 120)),
      unmarked: window.__unmarked,
    };
  });
}

// A question in the page: `open` asks it, Cancel must send nothing; asked
// again and confirmed, `command` is sent. Resolves with that call.
export async function cancelThenConfirm({ page, bridge }, open, title, confirmLabel, command) {
  const dialog = page.getByRole("dialog", { name: title });
  await open();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  if (bridge.callsOf(command).length) throw new Error(`${command} was sent before the question was answered`);
  await open();
  await dialog.getByRole("button", { name: confirmLabel }).click();
  return bridge.waitForCall(command);
}
