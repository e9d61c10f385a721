// Records as the program hands them to the page.

// An `ok` status snapshot with every member of the daemon's status.
export function statusSnapshot(over = {}) {
  return {
    ok: true,
    status: {
      adminLoopback: true, bind: null, devices: 0, devicesRev: 1, keepAwake: null, permsOk: null,
      pid: 4242, port: 7777, previewPort: null, previewTunnel: null, running: true, sessions: 0,
      tls: null, tunnel: null, tunnelDetected: false, uptimeMs: 3_720_000, version: "1.4.2", ...over,
    },
  };
}

// A listed device; role "full" with every flag off unless `over` says.
export function device(id, label, over = {}) {
  return {
    allowedAgents: null, allowedRoots: null, allowedSessions: null, canBrowseFiles: false,
    canCapture: false, canCreate: false, canGit: false, canKill: false, canPreview: false,
    canPush: false, canReadHistory: false, canWriteFiles: false, createdAt: "2026-12-01T10:00:00Z",
    id, label, role: "full", type: "signing", ...over,
  };
}

export function session(id, over = {}) {
  return { agent: null, cwd: null, id, name: null, subscribers: 0, ...over };
}

// The daemon's settings view with its defaults; `over` changes members.
export function settingsView(over = {}) {
  return {
    allowScreenCapture: false, allowWrite: true, allowedRoots: [], audit: true, hostLabel: null,
    keepAwake: "off", keepAwakeHoldMinutes: 30, keepAwakeMode: "activity", previewPorts: [],
    relayPlaintext: "refuse", usageReport: true, ...over,
  };
}

// The daemon's catalogue of roles and permissions, shortened.
export const CAPABILITIES = {
  capabilities: [
    { grantedBy: ["full"], hint: "Open a new session, not just join one that exists.", key: "canCreate", label: "Start new sessions" },
    { grantedBy: ["full", "operate", "view"], hint: "The audit log and usage stats.", key: "canReadHistory", label: "Read history" },
  ],
  roles: [
    { hint: "Everything — type, create and close sessions, edit files, commit.", id: "full", label: "Full" },
    { hint: "Type and answer prompts in sessions that already exist. Cannot create or close sessions, edit files, commit, or reach the screen.", id: "operate", label: "Operate" },
    { hint: "Watch and read only — no input.", id: "view", label: "View" },
  ],
};

export function tunnelStatus(over = {}) {
  return { available: false, cloudLinked: false, enabled: false, linkInvalid: false, running: false, ...over };
}

export function cloudStatus(over = {}) {
  return { accountSuspended: null, linked: false, needsRelink: null, needsUpdate: null, ...over };
}
