// Debian's Chromium driven by playwright-core, one browser per test file and
// a fresh context per test, the page served by `startServer` and its
// `window.quarlo` answered by a `FakeBridge`.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { FakeBridge } from "./fake-bridge.mjs";
import { startServer } from "./server.mjs";

export const CHROMIUM = process.env.QUARLO_CHROMIUM || "/usr/bin/chromium";

// `window.quarlo` as the program defines it: arguments travel as JSON
// text, replies are {ok, value} or {ok, error}.
function bridgeScript() {
  const listeners = new Map();
  const post = (kind, name, args) =>
    window.__quarloCall(kind, String(name), args).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
  const off = (event, listener) => listeners.get(String(event))?.delete(listener);
  const quarlo = Object.freeze({
    invoke: (command, args) => {
      try {
        return post("invoke", command, JSON.parse(JSON.stringify(args === undefined ? {} : args)));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    shell: (op, args) => post("shell", op, JSON.parse(JSON.stringify(args ?? {}))),
    on: (event, listener) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(listener);
      return () => off(name, listener);
    },
    off,
  });
  Object.defineProperty(window, "quarlo", { value: quarlo, enumerable: true });
  Object.defineProperty(window, "__quarloEmit", {
    value: (event, payload) => {
      for (const l of [...(listeners.get(event) ?? [])]) {
        try {
          l(JSON.parse(JSON.stringify(payload)));
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__quarloPolicyViolation(`${e.violatedDirective} ${e.blockedURI}`),
  );
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless=new", "--disable-gpu", "--no-first-run"],
    // Chromium's sandbox does not start as root (as CI runs).
    chromiumSandbox: process.getuid?.() !== 0,
  });
}

// One browser for every test of the calling file.
export function sharedBrowser(test) {
  let browser;
  let server;
  test.before(async () => {
    [browser, server] = await Promise.all([launchBrowser(), startServer()]);
  });
  test.after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    // Opens the page for test context `t` with the bridge's scenario
    // `answers`. Closing, and the check that the page made no call the
    // program would refuse and broke no content policy, come after the test.
    open: (t, answers = {}, options = {}) => openPage(t, browser, server.url, answers, options),
    get browser() {
      return browser;
    },
    get url() {
      return server.url;
    },
  };
}

export async function openPage(t, browser, url, answers, { clock = true, viewport, waitFor = ".app" } = {}) {
  const bridge = answers instanceof FakeBridge ? answers : new FakeBridge(answers);
  const context = await browser.newContext({ viewport: viewport ?? { width: 1100, height: 760 } });
  const session = {
    bridge,
    context,
    page: null,
    policyViolations: [],
    pageErrors: [],
    consoleErrors: [],
  };
  t.after(async () => {
    await context.close();
    assert.deepEqual(bridge.faults, [], "calls the program would refuse");
    assert.deepEqual(session.policyViolations, [], "content policy violations");
  });
  await context.exposeBinding("__quarloCall", (_source, kind, name, args) => bridge.handle(kind, name, args));
  await context.exposeBinding("__quarloPolicyViolation", (_source, what) => void session.policyViolations.push(what));
  await context.addInitScript(bridgeScript);
  const page = await context.newPage();
  session.page = page;
  bridge.page = page;
  page.on("pageerror", (e) => session.pageErrors.push(e));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    session.consoleErrors.push(m.text());
    if (/Content.Security.Policy/i.test(m.text())) session.policyViolations.push(m.text());
  });
  if (clock) await page.clock.install();
  await page.goto(url);
  if (waitFor) await page.waitForSelector(waitFor, { timeout: 30000 });
  return session;
}
