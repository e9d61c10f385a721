// The page in Chromium against the fake program: the first render after
// load (navigation start to the frame in the document, 20 loads) and the
// Devices screen with 500 devices (the rail's click to the 500th device
// shown, 20 times). The list is answered inside the page, so the figure is
// the page's own work; the real bridge's round trip has its own figure in
// bench-desktop. Prints p50 and p95 with the goals (300 ms and 100 ms),
// then the size of the bundled script and stylesheet before compression
// (goal: under 250 KB together); asserts nothing.
import { statSync } from "node:fs";
import { join } from "node:path";
import { device, FakeBridge, launchBrowser, openPage, pageDist, startServer } from "../tests/rig/index.mjs";

const RUNS = 20;
const DEVICES = Array.from({ length: 500 }, (_, i) =>
  device(`d${String(i).padStart(3, "0")}`, `Phone ${i}`, { role: ["full", "operate", "view"][i % 3] }),
);

// Records when the first element matching `selector` appears, by the page's
// own clock (milliseconds since navigation start).
function watchFor(selector) {
  const seen = () => document.querySelector(selector);
  new MutationObserver((_, obs) => {
    if (seen()) {
      window.__shownAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const line = (what, v, goal) =>
  `${what.padEnd(34)} p50 ${pct(v, 0.5).toFixed(1).padStart(6)} ms   p95 ${pct(v, 0.95).toFixed(1).padStart(6)} ms   goal ${goal} ms`;

// A stand-in for node's test context: clean-ups run when the run ends.
function runContext() {
  const after = [];
  return { after: (f) => after.push(f), done: async () => { for (const f of after.reverse()) await f(); } };
}

const [browser, server] = await Promise.all([launchBrowser(), startServer()]);
try {
  const first = [];
  const devices = [];
  const reference = [];
  for (let i = 0; i < RUNS; i++) {
    const ctx = runContext();
    const s = await openPage(ctx, browser, server.url, new FakeBridge({ admin_devices: { devices: DEVICES } }), {
      clock: false,
      waitFor: null,
    });
    await s.page.addInitScript(watchFor, ".app .rail-tab");
    await s.page.reload();
    await s.page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 60000 });
    first.push(await s.page.evaluate(() => window.__shownAt));

    const ms = await s.page.evaluate(async (list) => {
      const real = window.__quarloCall;
      window.__quarloCall = (kind, name, args) =>
        name === "admin_devices" ? Promise.resolve({ ok: true, value: list }) : real(kind, name, args);
      const start = performance.now();
      [...document.querySelectorAll(".rail-tab")].find((b) => b.textContent === "Devices").click();
      for (;;) {
        if (document.querySelectorAll(".device").length === 500) {
          await new Promise((r) => requestAnimationFrame(r));
          return performance.now() - start;
        }
        await new Promise((r) => setTimeout(r, 0));
      }
    }, { devices: DEVICES });
    devices.push(ms);
    // The same page's plain script speed, to read the figures by on a busy machine.
    reference.push(
      await s.page.evaluate(() => {
        const start = performance.now();
        let x = 0;
        for (let i = 0; i < 3e6; i++) x += Math.sqrt(i);
        return x > 0 ? performance.now() - start : -1;
      }),
    );
    await ctx.done();
  }
  console.log(`the page in Chromium, ${RUNS} runs each`);
  console.log(line("load to first render", first, 300));
  console.log(line("Devices with 500 devices", devices, 100));
  console.log(`reference: 3 million square roots  p50 ${pct(reference, 0.5).toFixed(1).padStart(6)} ms`);
} finally {
  await browser.close();
  await server.close();
}

const sizes = ["index.js", "index.css"].map((f) => statSync(join(pageDist(), "assets", f)).size);
console.log(
  `${"page bundle, script + stylesheet".padEnd(34)} ${((sizes[0] + sizes[1]) / 1024).toFixed(1).padStart(6)} KB` +
    `   (${(sizes[0] / 1024).toFixed(1)} + ${(sizes[1] / 1024).toFixed(1)})   goal under 250 KB`,
);
