// The paired phones: rename, access level, block, permissions and removal;
// the sign-in lockout banner; and pairing a new phone. The list is loaded
// again whenever the daemon reports a new device revision and after every
// change made here.
import { useEffect, useRef, useState } from "preact/hooks";
import { call, FULL_ONLY_FLAGS, PERMISSION_FLAGS, type AdminDevice, type PermissionFlag } from "../ipc";
import { devicesRev, useStatus } from "../status";
import { useLoad } from "../ui/load";
import { RenameForm } from "../ui/rename";
import { toastError } from "../ui/toast";
import { ask } from "../ui/confirm";
import { ErrorNote, LoadFailure } from "../ui/widgets";
import { PairingSheet } from "./pairing";

export const ROLES: [string, string][] = [
  ["full", "Full access"],
  ["operate", "Operate"],
  ["view", "View only"],
];

const FLAG_LABELS: Record<PermissionFlag, string> = {
  canCreate: "Start sessions",
  canWriteFiles: "Edit files",
  canGit: "Make Git changes",
  canCapture: "Capture the screen",
  canKill: "End sessions",
  canPreview: "Open web previews",
  canBrowseFiles: "Browse files",
  canReadHistory: "Read session history",
  canPush: "Receive notifications",
};

// Flags that count only for a device with full access.
const FULL_ONLY: ReadonlySet<PermissionFlag> = new Set(FULL_ONLY_FLAGS);

export const LOCKED_SENTENCE = "Only full access can do this — change the access level first.";

function LockoutBanner() {
  const lockouts = useLoad(() => call("admin_auth_lockouts"));
  const [busy, setBusy] = useState(false);
  const count = lockouts.data?.lockouts?.length ?? 0;
  if (count === 0) return null;
  const clear = async () => {
    setBusy(true);
    try {
      await call("admin_auth_unlock");
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
      await lockouts.reload();
    }
  };
  return (
    <div class="banner lockout-banner" role="alert">
      <span>
        {count === 1
          ? "One address is locked out after repeated failed sign-ins."
          : `${count} addresses are locked out after repeated failed sign-ins.`}
      </span>{" "}
      <button type="button" class="button" disabled={busy} onClick={clear}>
        Clear
      </button>
    </div>
  );
}

function Permissions({ device, change }: { device: AdminDevice; change: (f: () => Promise<unknown>) => void }) {
  const full = device.role === "full";
  const noteId = `locked-${device.id}`;
  return (
    <fieldset class="permissions">
      <legend>What it may do</legend>
      {!full ? (
        <p id={noteId} class="muted locked-note">
          {LOCKED_SENTENCE}
        </p>
      ) : null}
      {PERMISSION_FLAGS.map((flag) => {
        const locked = !full && FULL_ONLY.has(flag);
        return (
          <label key={flag} class={locked ? "flag flag-locked" : "flag"} data-flag={flag}>
            <input
              type="checkbox"
              checked={locked ? false : device[flag]}
              disabled={locked}
              aria-describedby={locked ? noteId : undefined}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                change(() => call("admin_set_device_permissions", { id: device.id, patch: { [flag]: on } }));
              }}
            />{" "}
            {FLAG_LABELS[flag]}
          </label>
        );
      })}
    </fieldset>
  );
}

function DeviceCard({ device, reload }: { device: AdminDevice; reload: () => Promise<void> }) {
  const [renaming, setRenaming] = useState(false);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);

  // One change at a time per device; the list is loaded again after it.
  const change = async (f: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await f();
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
      await reload();
    }
  };

  const remove = async () => {
    const yes = await ask({
      title: `Remove “${device.label}”?`,
      body: <p>The phone can no longer reach this computer. Pair it again to give it access back.</p>,
      confirmLabel: "Remove",
      danger: true,
    });
    if (yes) await change(() => call("admin_revoke_device", { id: device.id }));
  };

  const roleName = ROLES.find(([v]) => v === device.role)?.[1] ?? device.role;
  // The controls are drawn only for the device being managed: a long list
  // stays light.
  return (
    <li class="card device" data-device={device.id}>
      <div class="row">
        <strong class="device-label">{device.label}</strong>
        <span class="muted">{roleName}</span>
        {device.revoked ? <span class="chip chip-stopped">Blocked</span> : null}
        <button type="button" class="button" aria-expanded={open} onClick={() => setOpen(!open)}>
          Manage
        </button>
      </div>
      {open ? (
        <div class="device-manage">
          <div class="row">
            {renaming ? (
              <RenameForm
                current={device.label}
                label={`New name for ${device.label}`}
                emptySentence="Enter a name for this device."
                save={(name) => call("admin_rename_device", { id: device.id, name })}
                onDone={(changed) => {
                  setRenaming(false);
                  if (changed) void reload();
                }}
              />
            ) : (
              <button type="button" class="button" onClick={() => setRenaming(true)}>
                Rename
              </button>
            )}
          </div>
          <div class="row">
            <label>
              Access level{" "}
              <select
                class="role"
                value={device.role}
                disabled={busy}
                onChange={(e) => {
                  const role = e.currentTarget.value;
                  void change(() => call("admin_set_device_role", { id: device.id, role }));
                }}
              >
                {ROLES.map(([value, text]) => (
                  <option key={value} value={value}>
                    {text}
                  </option>
                ))}
                {ROLES.some(([v]) => v === device.role) ? null : <option value={device.role}>{device.role}</option>}
              </select>
            </label>
            <label>
              <input
                type="checkbox"
                class="blocked"
                checked={device.revoked === true}
                disabled={busy}
                onChange={(e) => {
                  const blocked = e.currentTarget.checked;
                  void change(() => call("admin_set_device_blocked", { id: device.id, blocked }));
                }}
              />{" "}
              Blocked
            </label>
            <button type="button" class="button button-danger" onClick={remove}>
              Remove
            </button>
          </div>
          <Permissions device={device} change={(f) => void change(f)} />
        </div>
      ) : null}
    </li>
  );
}

export function DevicesScreen() {
  const rev = devicesRev(useStatus());
  const list = useLoad(() => call("admin_devices"), [rev]);
  const [pairing, setPairing] = useState(false);
  const [paired, setPaired] = useState<string | null>(null);
  // The ids listed when the last code was shown: a new one is the phone
  // that used it.
  const known = useRef<Set<string> | null>(null);
  const devices = list.data?.devices ?? null;

  useEffect(() => {
    if (!pairing || !known.current || !devices) return;
    const fresh = devices.find((d) => !known.current!.has(d.id));
    if (fresh) {
      known.current = null;
      setPairing(false);
      setPaired(fresh.label);
    }
  }, [devices, pairing]);

  return (
    <section class="screen" aria-labelledby="screen-title">
      <div class="row">
        <h1 id="screen-title" class="screen-title">
          Devices
        </h1>
        <button
          type="button"
          class="button button-primary"
          onClick={() => {
            setPaired(null);
            setPairing(true);
          }}
        >
          Pair a phone
        </button>
      </div>
      <LockoutBanner />
      {paired !== null ? (
        <p class="card paired-note" role="status">
          Paired “{paired}”
        </p>
      ) : null}
      {list.error && !devices ? <LoadFailure error={list.error} onRetry={() => void list.reload()} /> : null}
      {list.error && devices ? <ErrorNote error={list.error} /> : null}
      {devices && devices.length === 0 ? <p class="muted">No phone is paired with this computer yet.</p> : null}
      {devices && devices.length > 0 ? (
        <ul class="devices">
          {devices.map((d) => (
            <DeviceCard key={d.id} device={d} reload={list.reload} />
          ))}
        </ul>
      ) : null}
      {pairing ? (
        <PairingSheet
          onClose={() => {
            known.current = null;
            setPairing(false);
          }}
          onCode={() => {
            known.current = devices ? new Set(devices.map((d) => d.id)) : null;
          }}
        />
      ) : null}
    </section>
  );
}
