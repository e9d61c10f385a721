// Short-lived notes at the window's edge: a failed action's sentence (its
// detail under "Details"), or a line of good news. Each stays until closed
// or for a few seconds.
import { useEffect, useState } from "preact/hooks";
import { normaliseError } from "../ipc";
import { Details } from "./widgets";

interface Toast {
  id: number;
  message: string;
  detail: string | null;
  error: boolean;
}

let next = 1;
let toasts: Toast[] = [];
const watchers = new Set<(t: Toast[]) => void>();
const LIFETIME_MS = 8000;

function publish(list: Toast[]) {
  toasts = list;
  for (const w of watchers) w(toasts);
}

function add(t: Omit<Toast, "id">) {
  const id = next++;
  publish([...toasts, { ...t, id }]);
  setTimeout(() => dismiss(id), LIFETIME_MS);
}

export function dismiss(id: number) {
  publish(toasts.filter((t) => t.id !== id));
}

export function toastError(error: unknown) {
  const e = normaliseError(error);
  add({ message: e.message, detail: e.detail, error: true });
}

export function toastInfo(message: string) {
  add({ message, detail: null, error: false });
}

export function Toasts() {
  const [list, setList] = useState<Toast[]>(toasts);
  useEffect(() => {
    watchers.add(setList);
    return () => void watchers.delete(setList);
  }, []);
  return (
    <div class="toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} class={t.error ? "toast toast-error" : "toast"} role={t.error ? "alert" : "status"}>
          <p class="toast-message">{t.message}</p>
          {t.detail ? <Details detail={t.detail} /> : null}
          <button type="button" class="toast-close" aria-label="Close" onClick={() => dismiss(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
