// The pairing sheet: a name, a lifetime and folders for the new phone, then
// the code as text and as QR, counting down to its expiry.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call, defined, shell, type PairingReply } from "../ipc";
import { QrCode } from "../ui/qr";
import { ErrorNote } from "../ui/widgets";

const DEFAULT_TTL_MS = 15 * 60 * 1000;

export function formatCountdown(ms: number): string {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

// The payload the phone reads: the reply's `qr` object as compact JSON,
// members in the order the daemon sent them.
export function qrPayload(reply: PairingReply): string {
  return JSON.stringify(reply.qr);
}

function Countdown({ expiresAt, onExpired }: { expiresAt: number; onExpired: () => void }) {
  const [now, setNow] = useState(Date.now());
  // Started with the render that shows the code, so the first tick comes
  // one second after it.
  useLayoutEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const left = expiresAt - now;
  useLayoutEffect(() => {
    if (left <= 0) onExpired();
  }, [left <= 0]);
  return (
    <p class="countdown" role="timer" aria-live="off">
      Expires in <span class="countdown-time">{formatCountdown(left)}</span>
    </p>
  );
}

export function PairingSheet({ onClose, onCode }: { onClose: () => void; onCode: () => void }) {
  const [label, setLabel] = useState("");
  const [days, setDays] = useState("");
  const [roots, setRoots] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [reply, setReply] = useState<PairingReply | null>(null);
  const [expiresAt, setExpiresAt] = useState(0);
  const [expired, setExpired] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), [reply === null]);

  const addFolder = async () => {
    setError(null);
    try {
      const folder = await shell.pickFolder("Choose a folder the phone may open");
      if (folder && !roots.includes(folder)) setRoots([...roots, folder]);
    } catch (e) {
      setError(e);
    }
  };

  const create = async (e: Event) => {
    e.preventDefault();
    const ttl = days.trim() === "" ? undefined : Number(days);
    if (ttl !== undefined && !(Number.isFinite(ttl) && ttl > 0)) {
      setError("Enter a number of days above zero, or leave it empty for no limit.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const name = label.trim();
      const r = await call(
        "admin_pair_device",
        defined({ label: name || undefined, ttlDays: ttl, allowedRoots: roots.length ? roots : undefined }),
      );
      setExpiresAt(Date.now() + (typeof r.ttlMs === "number" ? r.ttlMs : DEFAULT_TTL_MS));
      setExpired(false);
      setReply(r);
      onCode();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div class="dialog pairing-sheet" role="dialog" aria-modal="true" aria-label="Pair a phone">
        <h2 class="dialog-title">Pair a phone</h2>
        {reply ? (
          <div class="pairing-code">
            {expired ? (
              <p class="expired-note" role="status">
                This code has expired. Create a new one to pair a phone.
              </p>
            ) : (
              <>
                <p>Scan this code with the Quarlo app on the phone, or type the code in it.</p>
                <div class="qr">
                  <QrCode text={qrPayload(reply)} label="Pairing QR code" />
                </div>
                <p class="code">
                  <code>{reply.code}</code>
                </p>
                <Countdown expiresAt={expiresAt} onExpired={() => setExpired(true)} />
              </>
            )}
            <div class="dialog-actions">
              {expired ? (
                <button type="button" class="button" onClick={() => setReply(null)}>
                  New code
                </button>
              ) : null}
              <button type="button" class="button button-primary" onClick={onClose}>
                Done
              </button>
            </div>
          </div>
        ) : (
          <form class="pairing-form" onSubmit={create}>
            <label class="field">
              <span>Name</span>
              <input
                ref={first}
                type="text"
                name="label"
                value={label}
                placeholder="The name the phone gives"
                onInput={(e) => setLabel(e.currentTarget.value)}
              />
            </label>
            <label class="field">
              <span>Days until it expires</span>
              <input
                type="number"
                name="ttlDays"
                min="1"
                value={days}
                placeholder="No limit"
                onInput={(e) => setDays(e.currentTarget.value)}
              />
            </label>
            <div class="field">
              <span>Folders it may open</span>
              {roots.length === 0 ? <p class="muted">Every folder</p> : null}
              <ul class="folders">
                {roots.map((r) => (
                  <li key={r}>
                    <code>{r}</code>{" "}
                    <button
                      type="button"
                      class="button"
                      aria-label={`Remove ${r}`}
                      onClick={() => setRoots(roots.filter((x) => x !== r))}
                    >
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
              <button type="button" class="button" onClick={addFolder}>
                Add folder…
              </button>
            </div>
            {error ? <ErrorNote error={error} /> : null}
            <div class="dialog-actions">
              <button type="button" class="button" onClick={onClose}>
                Cancel
              </button>
              <button type="submit" class="button button-primary" disabled={busy}>
                Create code
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
