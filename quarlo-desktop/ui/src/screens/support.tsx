// Support: writing to the Quarlo team, the messages sent from this
// computer with their status, the support address and this computer's
// details for pasting elsewhere.
import { useEffect, useState } from "preact/hooks";
import { call, defined, type FiledCase } from "../ipc";
import { toastInfo } from "../ui/toast";
import { ErrorNote } from "../ui/widgets";
import "./screens.css";

type Kind = "support" | "feedback";

export function SupportScreen() {
  const [cases, setCases] = useState<FiledCase[]>([]);
  const [email, setEmail] = useState<string | null>(null);

  useEffect(() => {
    call("support_cases")
      .then((list) => setCases(Array.isArray(list) ? list : []))
      .catch(() => setCases([]));
    call("support_email_setting")
      .then((v) => setEmail(typeof v === "string" && v ? v : null))
      .catch(() => setEmail(null));
  }, []);

  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        Support
      </h1>
      <SupportForm onSent={(c) => setCases((list) => [c, ...list])} />
      <CaseList cases={cases} onStatus={(id, status) => setCases((list) => withStatus(list, id, status))} />
      <div class="card stack" role="group" aria-labelledby="contact-title">
        <h2 id="contact-title" class="card-title">Other ways</h2>
        {email ? (
          <p>
            Write to{" "}
            <a href={`mailto:${email}`} target="_blank" rel="noopener noreferrer">
              {email}
            </a>
          </p>
        ) : null}
        <CopyDetails />
      </div>
    </section>
  );
}

function withStatus(list: FiledCase[], id: string, status: string): FiledCase[] {
  return list.map((c) => (c.id === id ? { ...c, status } : c));
}

function SupportForm({ onSent }: { onSent: (c: FiledCase) => void }) {
  const [message, setMessage] = useState("");
  const [contact, setContact] = useState("");
  const [include, setInclude] = useState(false);
  const [kind, setKind] = useState<Kind>("support");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const send = async () => {
    setError(null);
    setBusy(true);
    try {
      const diagnostics = include ? await call("copy_diagnostics") : undefined;
      const filed = await call(
        "send_support_case",
        defined({ message: message.trim(), contact: contact.trim() || undefined, diagnostics, kind }),
      );
      onSent(filed);
      setMessage("");
      toastInfo("Sent. Thank you.");
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="card stack support-form"
      aria-labelledby="write-title"
      onSubmit={(e) => {
        e.preventDefault();
        if (message.trim()) void send();
      }}
    >
      <h2 id="write-title" class="card-title">Write to us</h2>
      <fieldset class="kind">
        <legend>This is</legend>
        {(["support", "feedback"] as Kind[]).map((k) => (
          <label key={k}>
            <input type="radio" name="case-kind" value={k} checked={kind === k} onChange={() => setKind(k)} />
            {k === "support" ? "A request for help" : "Feedback"}
          </label>
        ))}
      </fieldset>
      <label for="case-message">Message</label>
      <textarea
        id="case-message"
        rows={5}
        value={message}
        onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
      />
      <label for="case-contact">How to reach you (optional)</label>
      <input
        id="case-contact"
        type="text"
        value={contact}
        onInput={(e) => setContact((e.target as HTMLInputElement).value)}
      />
      <label class="check">
        <input type="checkbox" checked={include} onChange={(e) => setInclude((e.target as HTMLInputElement).checked)} />
        Include this computer's details
      </label>
      <button type="submit" class="button button-primary" disabled={busy || !message.trim()}>
        Send
      </button>
      {error ? <ErrorNote error={error} /> : null}
    </form>
  );
}

function CaseList({ cases, onStatus }: { cases: FiledCase[]; onStatus: (id: string, status: string) => void }) {
  const [error, setError] = useState<unknown>(null);
  if (cases.length === 0) return null;
  return (
    <div class="card stack" role="group" aria-labelledby="cases-title">
      <h2 id="cases-title" class="card-title">Your messages</h2>
      <ul class="cases">
        {cases.map((c) => (
          <li key={c.id}>
            <span class="mono">{c.id}</span>
            <span class="case-status">{c.status}</span>
            <button
              type="button"
              class="button"
              aria-label={`Check status of ${c.id}`}
              onClick={() => {
                setError(null);
                call("support_case_status", { id: c.id })
                  .then((s) => onStatus(c.id, s))
                  .catch(setError);
              }}
            >
              Check status
            </button>
          </li>
        ))}
      </ul>
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}

function CopyDetails() {
  const [error, setError] = useState<unknown>(null);
  return (
    <>
      <button
        type="button"
        class="button"
        onClick={() => {
          setError(null);
          call("copy_diagnostics")
            .then((text) => navigator.clipboard.writeText(text))
            .then(() => toastInfo("This computer's details are on the clipboard."))
            .catch(setError);
        }}
      >
        Copy details
      </button>
      {error ? <ErrorNote error={error} /> : null}
    </>
  );
}
