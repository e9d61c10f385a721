// The page's only way to the program: every command of the window's
// command table, typed by name, arguments and result, and the shell's own
// operations. Whatever a call rejects with comes out as one `IpcError`, so
// a screen shows `message` (and `detail` under "Details") without knowing
// which of the program's error forms it was.
import { bridge } from "./bridge";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type { Json };

export interface AdminStatus {
  running: boolean;
  version: string;
  pid: number | null;
  uptimeMs: number | null;
  port: number | null;
  bind: string | null;
  tls: boolean | null;
  adminLoopback: boolean | null;
  permsOk: boolean | null;
  sessions: number | null;
  devices: number | null;
  tunnel: string | null;
  tunnelDetected: boolean | null;
  previewPort: number | null;
  previewTunnel: string | null;
  keepAwake?: Json;
  devicesRev?: number;
}

export type StatusSnapshot =
  | { ok: true; status: AdminStatus }
  | { ok: false; kind: string; error: string };

// Flags that count only for a device with full access, then those that
// count for every role.
export const FULL_ONLY_FLAGS = ["canCreate", "canWriteFiles", "canGit", "canCapture", "canKill", "canPreview"] as const;
export const EVERY_ROLE_FLAGS = ["canBrowseFiles", "canReadHistory", "canPush"] as const;
export const PERMISSION_FLAGS = [...FULL_ONLY_FLAGS, ...EVERY_ROLE_FLAGS] as const;
export type PermissionFlag = (typeof PERMISSION_FLAGS)[number];

export type AdminDevice = {
  id: string;
  label: string;
  type: string;
  role: string;
  createdAt: string;
  expiresAt?: string;
  revoked?: boolean;
  allowedSessions: string[] | null;
  allowedRoots: string[] | null;
  allowedAgents: string[] | null;
} & Record<PermissionFlag, boolean>;

export type PermissionsPatch = {
  role?: string;
  allowedSessions?: string[] | null;
  allowedRoots?: string[] | null;
  allowedAgents?: string[] | null;
} & Partial<Record<PermissionFlag, boolean>>;

export interface AdminSession {
  id: string;
  subscribers: number;
  agent: string | null;
  cwd: string | null;
  name: string | null;
}

export interface PairingReply {
  code: string;
  qr: { [key: string]: Json };
  ttlMs?: number;
  [key: string]: Json | undefined;
}

export interface Lockout {
  ip: string;
  failures: number;
  expiresInSecs: number;
}

export interface TunnelStatus {
  available: boolean;
  enabled: boolean;
  running: boolean;
  cloudLinked: boolean;
  linkInvalid: boolean;
}

export interface FiledCase {
  id: string;
  token: string;
  status: string;
}

export interface UpdateInfo {
  rid: string;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Json;
}

export type UpdateMode = { mode: "self" } | { mode: "download"; version: string; newer: boolean };

export interface ServiceInfo {
  platform: string;
  manager: string;
  installed: boolean;
  label: string | null;
  supported: boolean;
}

// One line of the daemon's activity record.
export interface AuditEntry {
  ts: string;
  actor: string;
  role: string;
  kind: string;
  session?: string;
  detail: Json;
  seq?: number;
}

export interface AuditDay {
  entries: AuditEntry[];
  integrity: { unreadable: number; missing: number; repeated: number };
  timezone: string;
  total: number;
  truncated: boolean;
}

// The daemon's settings as it shows them; the members the page changes
// are typed, the others pass through.
export interface SettingsView {
  hostLabel: string | null;
  audit: boolean;
  allowWrite: boolean;
  allowScreenCapture: boolean;
  allowedRoots: string[];
  [key: string]: Json;
}

export interface Capabilities {
  roles: { id: string; label: string; hint: string }[];
  capabilities: { key: string; label: string; hint: string; grantedBy: string[] }[];
}

// The daemon's view of this computer's cloud link; a notice member counts
// when it is present and neither null nor false.
export interface CloudLinkStatus {
  linked?: Json;
  needsRelink?: Json;
  needsUpdate?: Json;
  accountSuspended?: Json;
  unreadLink?: boolean;
  [key: string]: Json | undefined;
}

type None = void;
type Reply = Json;

// Name -> [arguments, result]. Arguments are camelCase members; a member
// marked optional may be left out.
export interface Commands {
  status_snapshot: [None, StatusSnapshot | null];
  usage_notice_pending: [None, boolean];
  ack_usage_notice: [None, null];
  crash_reporting_enabled: [None, boolean];
  set_crash_reporting: [{ on: boolean }, null];
  launch_at_login: [None, { supported: boolean; enabled: boolean }];
  set_launch_at_login: [{ on: boolean }, null];
  record_error: [{ what: string; message: string; stack?: string }, null];
  default_host_label: [None, string];
  admin_endpoint: [None, { host: string; port: number }];
  service_info: [None, ServiceInfo];
  service_start: [None, null];
  service_stop: [None, null];
  daemon_restart: [None, null];
  attach_session: [{ id: string; name?: string; force?: boolean }, "opened" | "focused" | "alreadyOpen"];
  tunnel_status: [None, TunnelStatus];
  tunnel_set: [{ enabled: boolean }, TunnelStatus];
  policy_refusal: [None, { reason: string } | null];
  cloud_configured: [None, true];
  update_download_open: [None, null];
  support_cases: [None, FiledCase[]];
  admin_status: [None, AdminStatus];
  admin_devices: [None, { devices: AdminDevice[] }];
  admin_pair_device: [{ label?: string; ttlDays?: number; allowedRoots?: string[] }, PairingReply];
  admin_revoke_device: [{ id: string }, Reply];
  admin_rename_device: [{ id: string; name: string }, Reply];
  admin_set_device_role: [{ id: string; role: string }, Reply];
  admin_set_device_blocked: [{ id: string; blocked: boolean }, Reply];
  admin_set_device_permissions: [{ id: string; patch: PermissionsPatch }, Reply];
  admin_auth_lockouts: [None, { lockouts: Lockout[] }];
  admin_auth_unlock: [None, { ip: string | null; cleared: number }];
  admin_sessions: [None, { sessions: AdminSession[] }];
  admin_create_session: [{ id: string; agent?: string; cwd?: string; roots?: string[] }, Reply];
  admin_rename_session: [{ id: string; name: string }, Reply];
  admin_kill_session: [{ id: string }, Reply];
  admin_config: [None, { config: SettingsView; locked: string[] }];
  admin_set_config: [{ patch: Json }, { config: SettingsView; ok: boolean; restartRequired: string[] }];
  admin_agents: [None, { agents: Json } & { [key: string]: Json }];
  admin_capabilities: [None, Capabilities];
  admin_audit: [None, { days: string[] }];
  admin_audit_day: [{ date: string; session?: string; limit?: number }, AuditDay];
  admin_delete_audit_day: [{ date: string }, Reply];
  cloud_login: [None, Reply];
  cloud_logout: [None, null];
  cloud_me: [None, Reply];
  cloud_status: [None, CloudLinkStatus];
  cloud_link_this_mac: [{ teamSlug: string; label?: string }, Reply];
  cloud_unlink: [None, Reply];
  cloud_open_web: [{ path: string }, null];
  send_support_case: [{ message: string; contact?: string; diagnostics?: string; kind?: string }, FiledCase];
  support_case_status: [{ id: string }, string];
  support_email_setting: [None, string | null];
  update_check: [None, UpdateInfo | null];
  update_download_check: [None, UpdateMode];
  copy_diagnostics: [None, string];
}
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type ResultOf<K extends CommandName> = Commands[K][1];

export const INTERNAL_SENTENCE = "Something went wrong inside the app. Please try again.";
export const NO_PROGRAM_SENTENCE = "This page only works inside the Quarlo app.";

// Which of the program's error forms a failure came in.
export type ErrorForm = "sentence" | "admin" | "cloud";

export class IpcError extends Error {
  readonly form: ErrorForm;
  // "offline", "http", "internal" (admin); "network", "auth", "internal",
  // "http" (cloud); none for a sentence.
  readonly kind: string | null;
  readonly detail: string | null;
  readonly status: number | null;
  readonly code: string | null;
  readonly fields: Json;

  constructor(
    message: string,
    form: ErrorForm,
    more: { kind?: string | null; detail?: string | null; status?: number | null; code?: string | null; fields?: Json } = {},
  ) {
    super(message);
    this.name = "IpcError";
    this.form = form;
    this.kind = more.kind ?? null;
    this.detail = more.detail ?? null;
    this.status = more.status ?? null;
    this.code = more.code ?? null;
    this.fields = more.fields ?? null;
  }

  get offline(): boolean {
    return this.form === "admin" && this.kind === "offline";
  }
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

// One error value of the program, in any of its forms, as an `IpcError`.
export function normaliseError(error: unknown): IpcError {
  if (error instanceof IpcError) return error;
  if (typeof error === "string") return new IpcError(error || INTERNAL_SENTENCE, "sentence");
  if (error && typeof error === "object" && !(error instanceof Error)) {
    const e = error as Record<string, unknown>;
    const kind = text(e.kind);
    const message = text(e.message);
    if (kind !== null && message !== null) {
      // Only the daemon's errors carry an HTTP status member (null included).
      const admin = "status" in e || "fields" in e;
      return new IpcError(message, admin ? "admin" : "cloud", {
        kind,
        detail: text(e.detail),
        status: typeof e.status === "number" ? e.status : null,
        code: text(e.code),
        fields: admin ? ((e.fields ?? null) as Json) : null,
      });
    }
  }
  // Not a form the program sends: a fault of the page or the bridge.
  const detail = error instanceof Error ? error.message : error === undefined ? null : String(error);
  return new IpcError(INTERNAL_SENTENCE, "sentence", { kind: "internal", detail });
}

async function through<T>(call: () => Promise<unknown> | undefined): Promise<T> {
  let pending: Promise<unknown> | undefined;
  try {
    pending = call();
  } catch (e) {
    throw normaliseError(e);
  }
  if (!pending) throw new IpcError(NO_PROGRAM_SENTENCE, "sentence");
  try {
    return (await pending) as T;
  } catch (e) {
    throw normaliseError(e);
  }
}

// Calls one command. Commands without arguments take none here.
export function call<K extends CommandName>(
  name: K,
  ...args: ArgsOf<K> extends void ? [] : [ArgsOf<K>]
): Promise<ResultOf<K>> {
  const payload = (args[0] ?? {}) as Record<string, unknown>;
  return through<ResultOf<K>>(() => bridge()?.invoke(name, payload));
}

// Drops members that are undefined, so an optional argument is left out
// rather than sent.
export function defined<T extends object>(o: T): T {
  return Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T;
}

// ---- the shell's own operations -------------------------------------------

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
  [key: string]: Json;
}

function shellOp<T>(op: string, args?: Record<string, unknown>): Promise<T> {
  return through<T>(() => bridge()?.shell(op, args ?? {}));
}

export const shell = {
  appInfo: () => shellOp<AppInfo>("app_info"),
  // The chosen folder, or null when the user cancels.
  pickFolder: (title?: string) => shellOp<string | null>("pick_folder", defined({ title })),
  pickFile: (title?: string) => shellOp<string | null>("pick_file", defined({ title })),
  // http, https, mailto and tel only.
  openUrl: (url: string) => shellOp<null>("open_url", { url }),
  revealFile: (path: string) => shellOp<null>("reveal_file", { path }),
  // Ends the program and starts it again, without asking.
  restart: () => shellOp<null>("restart"),
  // Installs the update that `update_check` answered with.
  updateInstall: (rid: string) => shellOp<null>("update_install", { rid }),
};

// ---- events ----------------------------------------------------------------

// Every status the program pushes after it changed. Returns the way to
// stop listening.
export function onStatusUpdate(listener: (snapshot: StatusSnapshot) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  const wrapped = (payload: unknown) => listener(payload as StatusSnapshot);
  b.on("status-update", wrapped);
  return () => b.off("status-update", wrapped);
}
