// The background service at a glance: running or not, its version, how
// many sessions and phones, and for how long; the administrator's refusal
// and the one-time usage notice above it.
import { useEffect, useState } from "preact/hooks";
import { call, type AdminStatus } from "../ipc";
import { publishStatus, useStatus } from "../status";
import { toastError } from "../ui/toast";
import { LoadFailure, ServiceDown } from "../ui/widgets";
import { UpdateOffer } from "./updates";

export function formatUptime(ms: number): string {
  const minutes = Math.floor(ms / 60000);
  if (minutes < 1) return "less than a minute";
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  const mins = minutes % 60;
  const parts: string[] = [];
  if (days) parts.push(`${days} d`);
  if (hours) parts.push(`${hours} h`);
  if (mins && !days) parts.push(`${mins} min`);
  return parts.join(" ");
}

function Chip({ state }: { state: "running" | "stopped" | "connecting" }) {
  const text = { running: "Running", stopped: "Stopped", connecting: "Connecting…" }[state];
  return (
    <span class={`chip chip-${state}`} data-state={state} role="status">
      {text}
    </span>
  );
}

function Figures({ status }: { status: AdminStatus }) {
  const rows: [string, string][] = [
    ["Version", status.version],
    ["Sessions", status.sessions === null ? "—" : String(status.sessions)],
    ["Devices", status.devices === null ? "—" : String(status.devices)],
    ["Up for", status.uptimeMs === null ? "—" : formatUptime(status.uptimeMs)],
  ];
  return (
    <dl class="figures">
      {rows.map(([k, v]) => (
        <div key={k} class="figure" data-figure={k.toLowerCase().replace(/ /g, "-")}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function PolicyBanner() {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    call("policy_refusal")
      .then((r) => setReason(r?.reason ?? null))
      .catch(() => setReason(null));
  }, []);
  if (!reason) return null;
  return (
    <div class="banner policy-banner" role="alert">
      <strong>Your administrator's settings were refused.</strong> {reason}
    </div>
  );
}

function UsageNotice() {
  const [pending, setPending] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    call("usage_notice_pending")
      .then((p) => setPending(p === true))
      .catch(() => setPending(false));
  }, []);
  if (!pending) return null;
  const acknowledge = async () => {
    setBusy(true);
    try {
      await call("ack_usage_notice");
      setPending(false);
    } catch (e) {
      toastError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card usage-notice" role="region" aria-label="Usage reports">
      <p>
        Quarlo sends anonymous usage figures (which features are used, never what you type or
        which files you open) to help improve it. You can turn this off in Settings.
      </p>
      <button type="button" class="button button-primary" disabled={busy} onClick={acknowledge}>
        Got it
      </button>
    </div>
  );
}

export function OverviewScreen() {
  const snapshot = useStatus();
  const [retrying, setRetrying] = useState(false);
  const [retryError, setRetryError] = useState<unknown>(null);

  useEffect(() => setRetryError(null), [snapshot]);

  const retry = async () => {
    setRetrying(true);
    setRetryError(null);
    try {
      publishStatus(await call("admin_status"));
    } catch (e) {
      setRetryError(e);
    } finally {
      setRetrying(false);
    }
  };

  let body;
  if (!snapshot) {
    body = (
      <div class="card row">
        <Chip state="connecting" />
      </div>
    );
  } else if (!snapshot.ok) {
    body = retryError ? (
      <LoadFailure error={retryError} onRetry={retry} />
    ) : (
      <ServiceDown message={snapshot.error} onRetry={retry} busy={retrying} />
    );
  } else {
    body = (
      <div class="card">
        <div class="row">
          <Chip state={snapshot.status.running ? "running" : "stopped"} />
        </div>
        <Figures status={snapshot.status} />
      </div>
    );
  }

  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        Overview
      </h1>
      <PolicyBanner />
      <UsageNotice />
      {body}
      <UpdateOffer />
    </section>
  );
}
