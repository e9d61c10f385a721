// Small pieces every screen uses: the error display, the in-page dialog and
// the display of a failed load.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { normaliseError } from "../ipc";

// A failure as its sentence; the technical detail only under "Details".
export function ErrorNote({ error, children }: { error: unknown; children?: ComponentChildren }) {
  const e = normaliseError(error);
  return (
    <div class="error-note" role="alert">
      <p class="error-message">{e.message}</p>
      {e.detail ? <Details detail={e.detail} /> : null}
      {children}
    </div>
  );
}

export function Details({ detail }: { detail: string }) {
  return (
    <details class="error-details">
      <summary>Details</summary>
      <pre>{detail}</pre>
    </details>
  );
}

// A modal question inside the page (the page never uses alert or confirm).
// Escape and the cancel button both answer no.
export function Dialog(props: {
  title: string;
  children?: ComponentChildren;
  confirmLabel: string;
  cancelLabel?: string;
  danger?: boolean;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    first.current?.focus();
    return () => opener?.focus?.();
  }, []);
  return (
    <div class="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && props.onCancel()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-label={props.title}>
        <h2 class="dialog-title">{props.title}</h2>
        {props.children ? <div class="dialog-body">{props.children}</div> : null}
        <div class="dialog-actions">
          <button ref={first} type="button" class="button" onClick={props.onCancel}>
            {props.cancelLabel ?? "Cancel"}
          </button>
          <button
            type="button"
            class={props.danger ? "button button-danger" : "button button-primary"}
            disabled={props.busy}
            onClick={props.onConfirm}
          >
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

// The background service did not answer: its sentence and Retry.
export function ServiceDown({ message, onRetry, busy }: { message: string; onRetry: () => void; busy?: boolean }) {
  return (
    <div class="card service-down" role="alert">
      <h2 class="card-title">Background service</h2>
      <p class="error-message">{message}</p>
      <button type="button" class="button button-primary" disabled={busy} onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}

// A failed load: the background-service view when the service is down,
// the error otherwise, each with Retry.
export function LoadFailure({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const e = normaliseError(error);
  if (e.offline) return <ServiceDown message={e.message} onRetry={onRetry} />;
  return (
    <ErrorNote error={e}>
      <button type="button" class="button" onClick={onRetry}>
        Retry
      </button>
    </ErrorNote>
  );
}
