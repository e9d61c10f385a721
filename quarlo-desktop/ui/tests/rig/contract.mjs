// What the program accepts from the page, written down independently of the
// page's own code: the window's 55 commands with the kind of each argument,
// and the shell's operations. A call the program would refuse, or a member
// the program does not read, is a fault of the page.

const none = {};

export const COMMANDS = {
  status_snapshot: none,
  usage_notice_pending: none,
  ack_usage_notice: none,
  crash_reporting_enabled: none,
  set_crash_reporting: { on: "boolean" },
  launch_at_login: none,
  set_launch_at_login: { on: "boolean" },
  record_error: { what: "text", message: "text", stack: "text?" },
  default_host_label: none,
  admin_endpoint: none,
  service_info: none,
  service_start: none,
  service_stop: none,
  daemon_restart: none,
  attach_session: { id: "text", name: "text?", force: "boolean?" },
  tunnel_status: none,
  tunnel_set: { enabled: "boolean" },
  policy_refusal: none,
  cloud_configured: none,
  update_download_open: none,
  support_cases: none,
  admin_status: none,
  admin_devices: none,
  admin_pair_device: { label: "text?", ttlDays: "number?", allowedRoots: "text list?" },
  admin_revoke_device: { id: "text" },
  admin_rename_device: { id: "text", name: "text" },
  admin_set_device_role: { id: "text", role: "text" },
  admin_set_device_blocked: { id: "text", blocked: "boolean" },
  admin_set_device_permissions: { id: "text", patch: "permissions patch" },
  admin_auth_lockouts: none,
  admin_auth_unlock: none,
  admin_sessions: none,
  admin_create_session: { id: "text", agent: "text?", cwd: "text?", roots: "text list?" },
  admin_rename_session: { id: "text", name: "text" },
  admin_kill_session: { id: "text" },
  admin_config: none,
  admin_set_config: { patch: "any JSON" },
  admin_agents: none,
  admin_capabilities: none,
  admin_audit: none,
  admin_audit_day: { date: "text", session: "text?", limit: "whole number?" },
  admin_delete_audit_day: { date: "text" },
  cloud_login: none,
  cloud_logout: none,
  cloud_me: none,
  cloud_status: none,
  cloud_link_this_mac: { teamSlug: "text", label: "text?" },
  cloud_unlink: none,
  cloud_open_web: { path: "text" },
  send_support_case: { message: "text", contact: "text?", diagnostics: "text?", kind: "text?" },
  support_case_status: { id: "text" },
  support_email_setting: none,
  update_check: none,
  update_download_check: none,
  copy_diagnostics: none,
};

// The shell's operations the window's page may call.
export const SHELL_OPS = {
  app_info: none,
  open_url: { url: "text" },
  reveal_file: { path: "text" },
  pick_file: { title: "text?" },
  pick_folder: { title: "text?" },
  restart: none,
  update_install: { rid: "text" },
};

const PATCH_FLAGS = [
  "canCreate", "canWriteFiles", "canGit", "canCapture", "canKill",
  "canPreview", "canBrowseFiles", "canReadHistory", "canPush",
];
const PATCH_LISTS = ["allowedSessions", "allowedRoots", "allowedAgents"];

const isTextList = (v) => Array.isArray(v) && v.every((e) => typeof e === "string");

// Why a value is not of its kind, or null when it is. `absent` is true when
// the member is missing.
function kindFault(kind, value, absent) {
  const optional = kind.endsWith("?");
  const base = optional ? kind.slice(0, -1) : kind;
  if (absent) return optional ? null : "missing";
  if (value === null) return optional || base === "any JSON" ? null : "null";
  switch (base) {
    case "text":
      return typeof value === "string" ? null : `not text: ${JSON.stringify(value)}`;
    case "boolean":
      return typeof value === "boolean" ? null : `not a boolean: ${JSON.stringify(value)}`;
    case "number":
      return typeof value === "number" && Number.isFinite(value) ? null : `not a number: ${JSON.stringify(value)}`;
    case "whole number":
      return Number.isInteger(value) && value >= 0 && value <= 4294967295 ? null : `not a whole number: ${value}`;
    case "text list":
      return isTextList(value) ? null : `not a list of text: ${JSON.stringify(value)}`;
    case "any JSON":
      return null;
    case "permissions patch": {
      if (typeof value !== "object" || Array.isArray(value)) return `not a patch: ${JSON.stringify(value)}`;
      for (const [k, v] of Object.entries(value)) {
        if (k === "role" ? typeof v === "string" || v === null
          : PATCH_FLAGS.includes(k) ? typeof v === "boolean" || v === null
          : PATCH_LISTS.includes(k) ? v === null || isTextList(v)
          : false) continue;
        return `patch member ${k} is not of the patch form: ${JSON.stringify(v)}`;
      }
      return null;
    }
    default:
      throw new Error(`unknown argument kind ${kind}`);
  }
}

// The faults of one call against a table: an empty list when the program
// takes it as it is.
export function callFaults(table, name, args) {
  if (!Object.hasOwn(table, name)) return [`unknown name ${name}`];
  const kinds = table[name];
  const given = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  const faults = [];
  if (Object.keys(kinds).length > 0 && given !== args)
    faults.push(`${name}: arguments are not an object: ${JSON.stringify(args)}`);
  for (const [key, kind] of Object.entries(kinds)) {
    const fault = kindFault(kind, given[key], !Object.hasOwn(given, key));
    if (fault) faults.push(`${name}: ${key} (${kind}) ${fault}`);
  }
  for (const key of Object.keys(given))
    if (!Object.hasOwn(kinds, key)) faults.push(`${name}: member ${key} is not read by the program`);
  return faults;
}
