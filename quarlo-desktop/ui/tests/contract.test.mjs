// The rig's contract refuses what the program refuses.
import assert from "node:assert/strict";
import { test } from "node:test";
import { COMMANDS, SHELL_OPS, callFaults } from "./rig/index.mjs";

test("the contract lists the window's 55 commands", () => {
  assert.equal(Object.keys(COMMANDS).length, 55);
});

test("calls are checked against the argument kinds", () => {
  const cases = [
    // [table, name, args, faulty]
    [COMMANDS, "admin_status", {}, false],
    [COMMANDS, "Admin_status", {}, true],
    [COMMANDS, "admin_status", { force: true }, true],
    [COMMANDS, "tunnel_set", {}, true],
    [COMMANDS, "tunnel_set", { enabled: "true" }, true],
    [COMMANDS, "attach_session", { id: "a", name: null }, false],
    [COMMANDS, "attach_session", { id: null }, true],
    [COMMANDS, "admin_audit_day", { date: "2026-01-01", limit: 2.5 }, true],
    [COMMANDS, "admin_audit_day", { date: "2026-01-01", limit: -1 }, true],
    [COMMANDS, "admin_audit_day", { date: "2026-01-01", limit: 4294967296 }, true],
    [COMMANDS, "admin_audit_day", { date: "2026-01-01", limit: 4294967295 }, false],
    [COMMANDS, "admin_set_config", { patch: null }, false],
    [COMMANDS, "admin_set_config", {}, true],
    [COMMANDS, "admin_pair_device", { label: "a", ttlDays: 1.5, allowedRoots: ["/a"] }, false],
    [COMMANDS, "admin_pair_device", { allowedRoots: [1] }, true],
    [COMMANDS, "admin_set_device_permissions", { id: "d", patch: { canGit: true } }, false],
    [COMMANDS, "admin_set_device_permissions", { id: "d", patch: { allowedRoots: null } }, false],
    [COMMANDS, "admin_set_device_permissions", { id: "d", patch: { canGit: "yes" } }, true],
    [COMMANDS, "admin_set_device_permissions", { id: "d", patch: { canFly: true } }, true],
    [COMMANDS, "admin_set_device_permissions", { id: "d", patch: "x" }, true],
    [COMMANDS, "record_error", { what: "error", message: "m" }, false],
    [COMMANDS, "admin_rename_device", ["d", "n"], true],
    [SHELL_OPS, "pick_folder", {}, false],
    [SHELL_OPS, "pick_folder", { title: 3 }, true],
    [SHELL_OPS, "update_install", {}, true],
    [SHELL_OPS, "exit", {}, true],
  ];
  for (const [table, name, args, faulty] of cases)
    assert.equal(callFaults(table, name, args).length > 0, faulty, `${name} ${JSON.stringify(args)}`);
});
