// Uncaught errors and rejected promises of the page go to the program's
// log and report queue, at most five a minute so a loop of failures cannot
// flood either.
import { call } from "./ipc";

export const REPORTS_PER_MINUTE = 5;
const WINDOW_MS = 60_000;
const sent: number[] = [];

function report(what: string, reason: unknown) {
  const now = Date.now();
  while (sent.length && now - sent[0] >= WINDOW_MS) sent.shift();
  if (sent.length >= REPORTS_PER_MINUTE) return;
  sent.push(now);
  const e = reason instanceof Error ? reason : null;
  const message = e ? e.message || e.name : typeof reason === "string" ? reason : safeText(reason);
  const args: { what: string; message: string; stack?: string } = { what, message };
  if (e?.stack) args.stack = e.stack;
  // A failed report is not reported again.
  call("record_error", args).catch(() => {});
}

function safeText(v: unknown): string {
  try {
    return JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
}

export function installErrorReporting() {
  window.addEventListener("error", (e) => report("error", e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => report("unhandledrejection", e.reason));
}
