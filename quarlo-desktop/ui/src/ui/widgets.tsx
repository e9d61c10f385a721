// Small pieces every screen uses: the error display, the in-page dialog and
// the placeholder of a screen that is not there yet.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { IpcError, normaliseError } from "../ipc";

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

export function NotBuiltYet({ title }: { title: string }) {
  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        {title}
      </h1>
      <p class="placeholder">{title} is not built yet.</p>
    </section>
  );
}

export function isOffline(error: unknown): boolean {
  return error instanceof IpcError ? error.offline : normaliseError(error).offline;
}
