// The program as the page sees it: answers each command and shell operation
// from a scenario table, records every call, and checks each against the
// contract. Answers are values, functions of the arguments (sync or async),
// or `fail(error)` for a rejection with one of the program's error forms.
import { COMMANDS, SHELL_OPS, callFaults } from "./contract.mjs";
import { CAPABILITIES, cloudStatus, settingsView, tunnelStatus } from "./fixtures.mjs";
import { recordCall } from "./coverage.mjs";

const FAIL = Symbol("fail");

// A rejection with `error` (a sentence, an AdminCallError or CloudCallError
// object) as the program sends it.
export function fail(error) {
  return { [FAIL]: error };
}

export function adminError(kind, message, more = {}) {
  return { detail: null, fields: null, kind, message, status: null, ...more };
}

export const OFFLINE_SENTENCE = "This computer's background service is not responding right now.";
export const INTERNAL_SENTENCE = "Something went wrong inside the app. Please try again.";
export const NOT_BUILT_SENTENCE = "This part of Quarlo is not built yet.";

// What a quiet program answers when a test says nothing else.
export const DEFAULT_ANSWERS = {
  status_snapshot: null,
  usage_notice_pending: false,
  ack_usage_notice: null,
  policy_refusal: null,
  record_error: null,
  admin_devices: { devices: [] },
  admin_auth_lockouts: { lockouts: [] },
  admin_auth_unlock: { cleared: 0, ip: null },
  admin_sessions: { sessions: [] },
  admin_agents: { agents: [] },
  app_info: { identifier: "dev.quarlo.desktop", name: "Quarlo", version: "0.0.0-test" },
  update_check: null,
  admin_audit: { days: [] },
  admin_config: { config: settingsView(), locked: [] },
  default_host_label: "box-1",
  admin_endpoint: { host: "127.0.0.1", port: 38787 },
  admin_capabilities: CAPABILITIES,
  service_info: { installed: false, label: null, manager: "systemd", platform: "linux", supported: true },
  crash_reporting_enabled: true,
  launch_at_login: { enabled: false, supported: true },
  cloud_configured: true,
  cloud_me: null,
  cloud_status: cloudStatus(),
  tunnel_status: tunnelStatus(),
  support_cases: [],
  support_email_setting: null,
};

export class FakeBridge {
  constructor(answers = {}) {
    this.answers = { ...DEFAULT_ANSWERS, ...answers };
    this.calls = []; // {kind: "invoke"|"shell", name, args}
    this.faults = [];
    this.page = null;
    this.waiters = [];
  }

  // Replaces answers from now on.
  answer(answers) {
    Object.assign(this.answers, answers);
  }

  async handle(kind, name, args) {
    const table = kind === "shell" ? SHELL_OPS : COMMANDS;
    const faults = callFaults(table, name, args);
    this.faults.push(...faults);
    const call = { kind, name, args };
    this.calls.push(call);
    this.waiters = this.waiters.filter((w) => !w(call));
    if (faults.length) return { ok: false, error: `rejected by the test's contract: ${faults.join("; ")}` };
    recordCall(kind, name);
    if (!Object.hasOwn(this.answers, name)) {
      this.faults.push(`no answer for ${name} in this scenario`);
      return { ok: false, error: `no answer for ${name}` };
    }
    let answer = this.answers[name];
    try {
      if (typeof answer === "function") answer = await answer(args ?? {}, call);
    } catch (e) {
      this.faults.push(`answer for ${name} threw: ${e}`);
      return { ok: false, error: String(e) };
    }
    if (answer && typeof answer === "object" && FAIL in answer) return { ok: false, error: answer[FAIL] };
    return { ok: true, value: answer === undefined ? null : answer };
  }

  // Calls of one name (commands and shell operations alike), in order.
  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  names() {
    return this.calls.map((c) => c.name);
  }

  // Resolves with the first call (already made or still to come) of `name`
  // after the `after`-th one that satisfies `match`.
  waitForCall(name, { match = () => true, after = 0, timeoutMs = 30000 } = {}) {
    const seen = this.calls.filter((c) => c.name === name && match(c.args ?? {}));
    if (seen.length > after) return Promise.resolve(seen[after]);
    let count = seen.length;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no call of ${name} within ${timeoutMs} ms; calls: ${this.names().join(", ")}`));
      }, timeoutMs);
      const waiter = (call) => {
        if (call.name !== name || !match(call.args ?? {})) return false;
        if (count++ < after) return false;
        clearTimeout(timer);
        resolve(call);
        return true;
      };
      this.waiters.push(waiter);
    });
  }

  // Pushes an event to the page's listeners.
  async emit(event, payload) {
    if (!this.page) throw new Error("no page attached");
    await this.page.evaluate(([e, p]) => window.__quarloEmit(e, p), [event, payload]);
  }
}
