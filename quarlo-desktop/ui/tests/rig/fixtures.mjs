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
