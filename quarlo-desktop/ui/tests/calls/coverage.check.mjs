// After every page test file: each of the window's commands, and each shell
// operation the page uses, was called at least once with a shape the
// program takes (calls of another shape already failed their own test).
import assert from "node:assert/strict";
import { test } from "node:test";
import { COMMANDS, recordedCalls } from "../rig/index.mjs";

const PAGE_SHELL_OPS = ["open_url", "pick_folder", "restart", "update_install"];

test("the page's tests call every command and the shell operations the page uses", () => {
  const folder = process.env.QUARLO_PAGE_CALLS;
  assert.ok(folder, "QUARLO_PAGE_CALLS names the folder the page tests wrote");
  const called = recordedCalls(folder);
  const wanted = [...Object.keys(COMMANDS).map((n) => `invoke:${n}`), ...PAGE_SHELL_OPS.map((n) => `shell:${n}`)];
  assert.deepEqual(wanted.filter((c) => !called.has(c)), []);
});
