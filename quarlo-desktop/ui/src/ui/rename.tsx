// Renaming in place: the name trimmed (an empty one is refused without a
// call), the failure shown under the field, Escape or Cancel to leave.
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorNote } from "./widgets";

export function RenameForm(props: {
  current: string;
  label: string;
  emptySentence: string;
  save: (name: string) => Promise<unknown>;
  onDone: (changed: boolean) => void;
}) {
  const [name, setName] = useState(props.current);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);
  const submit = async (e: Event) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) {
      setError(props.emptySentence);
      return;
    }
    setBusy(true);
    try {
      await props.save(trimmed);
      props.onDone(true);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };
  return (
    <form class="rename-form row" onSubmit={submit}>
      <input
        ref={input}
        type="text"
        aria-label={props.label}
        value={name}
        onInput={(e) => setName(e.currentTarget.value)}
        onKeyDown={(e) => e.key === "Escape" && props.onDone(false)}
      />
      <button type="submit" class="button button-primary" disabled={busy}>
        Save
      </button>
      <button type="button" class="button" onClick={() => props.onDone(false)}>
        Cancel
      </button>
      {error ? <ErrorNote error={error} /> : null}
    </form>
  );
}
