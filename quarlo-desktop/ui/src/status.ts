// The program's last word on the background service: `status_snapshot`
// once at load (the page's first call), then every `status-update`. Null
// until either arrives.
import { useEffect, useState } from "preact/hooks";
import { call, onStatusUpdate, type AdminStatus, type StatusSnapshot } from "./ipc";

let current: StatusSnapshot | null = null;
let pushed = false;
const watchers = new Set<(s: StatusSnapshot | null) => void>();

function publish(s: StatusSnapshot | null) {
  current = s;
  for (const w of watchers) w(s);
}

export function startStatusFeed() {
  onStatusUpdate((s) => {
    pushed = true;
    publish(s);
  });
  call("status_snapshot")
    .then((s) => {
      // An update that came first is newer than the stored snapshot.
      if (!pushed && s) publish(s);
    })
    .catch(() => {});
}

// A status the page fetched itself (Retry), shown until the next update.
export function publishStatus(status: AdminStatus) {
  publish({ ok: true, status });
}

export function useStatus(): StatusSnapshot | null {
  const [snapshot, setSnapshot] = useState<StatusSnapshot | null>(current);
  useEffect(() => {
    watchers.add(setSnapshot);
    setSnapshot(current);
    return () => void watchers.delete(setSnapshot);
  }, []);
  return snapshot;
}

// The device revision the daemon last reported, or null.
export function devicesRev(s: StatusSnapshot | null): number | null {
  return s && s.ok && typeof s.status.devicesRev === "number" ? s.status.devicesRev : null;
}
