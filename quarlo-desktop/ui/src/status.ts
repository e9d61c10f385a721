// The program's last word on the background service: `status_snapshot`
// once at load, then every `status-update`. Null until either arrives.
import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { call, onStatusUpdate, type StatusSnapshot } from "./ipc";

export const StatusContext = createContext<StatusSnapshot | null>(null);

export function useStatus(): StatusSnapshot | null {
  return useContext(StatusContext);
}

export function useStatusFeed(): StatusSnapshot | null {
  const [snapshot, setSnapshot] = useState<StatusSnapshot | null>(null);
  useEffect(() => {
    let pushed = false;
    const stop = onStatusUpdate((s) => {
      pushed = true;
      setSnapshot(s);
    });
    call("status_snapshot")
      .then((s) => {
        // An update that came first is newer than the stored snapshot.
        if (!pushed && s) setSnapshot(s);
      })
      .catch(() => {});
    return stop;
  }, []);
  return snapshot;
}

// The device revision the daemon last reported, or null.
export function devicesRev(s: StatusSnapshot | null): number | null {
  return s && s.ok && typeof s.status.devicesRev === "number" ? s.status.devicesRev : null;
}
