// Activity: the daemon's audit log, one day at a time. The day list comes
// first; a day is read with a limit that "Load more" raises (the daemon
// keeps the newest entries, so a larger limit reaches further back).
import { useState } from "preact/hooks";
import { call, defined, type AuditDay, type AuditEntry } from "../ipc";
import { useLoad } from "../ui/load";
import { ask } from "../ui/confirm";
import { ErrorNote, LoadFailure } from "../ui/widgets";
import "./screens.css";

const PAGE = 200;

export function ActivityScreen() {
  const days = useLoad(() => call("admin_audit"));
  const list = Array.isArray(days.data?.days) ? days.data.days : null;
  const [chosen, setChosen] = useState<string | null>(null);
  // The newest day until another is chosen; a deleted day gives way.
  const date = list && chosen && list.includes(chosen) ? chosen : (list?.[0] ?? null);

  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        Activity
      </h1>
      <p class="muted">What was done on this computer, day by day. Times are in UTC.</p>
      {days.error ? <LoadFailure error={days.error} onRetry={days.reload} /> : null}
      {list && list.length === 0 ? <p class="muted">Nothing has been recorded yet.</p> : null}
      {list && list.length > 0 ? (
        <div class="split">
          <nav class="day-list" aria-label="Days">
            {list.map((d) => (
              <button
                key={d}
                type="button"
                class="day"
                data-day={d}
                aria-current={d === date ? "true" : undefined}
                onClick={() => setChosen(d)}
              >
                {d}
              </button>
            ))}
          </nav>
          {date ? <DayView key={date} date={date} onDeleted={() => void days.reload()} /> : null}
        </div>
      ) : null}
    </section>
  );
}

function DayView({ date, onDeleted }: { date: string; onDeleted: () => void }) {
  const [limit, setLimit] = useState(PAGE);
  const [typed, setTyped] = useState("");
  const [session, setSession] = useState("");
  const day = useLoad(
    () => call("admin_audit_day", defined({ date, limit, session: session || undefined })),
    [limit, session],
  );
  const [deleteError, setDeleteError] = useState<unknown>(null);

  const remove = async () => {
    const yes = await ask({
      title: `Delete the record of ${date}?`,
      body: <p>It is removed from this computer for good.</p>,
      confirmLabel: "Delete",
      danger: true,
    });
    if (!yes) return;
    setDeleteError(null);
    try {
      await call("admin_delete_audit_day", { date });
      onDeleted();
    } catch (e) {
      setDeleteError(e);
    }
  };

  const shown: AuditDay | null = day.data;
  const entries: AuditEntry[] = Array.isArray(shown?.entries) ? shown.entries : [];
  const integrity = shown?.integrity;
  const damaged = integrity && (integrity.unreadable > 0 || integrity.missing > 0 || integrity.repeated > 0);

  return (
    <div class="day-view">
      <div class="row">
        <h2 class="day-title">{date}</h2>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            setLimit(PAGE);
            setSession(typed.trim());
          }}
        >
          <input
            type="text"
            aria-label="Session"
            value={typed}
            placeholder="All sessions"
            onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="button">
            Filter
          </button>
        </form>
        <button type="button" class="button button-danger" onClick={() => void remove()}>
          Delete this day
        </button>
      </div>
      {day.error ? <LoadFailure error={day.error} onRetry={day.reload} /> : null}
      {deleteError ? <ErrorNote error={deleteError} /> : null}
      {damaged ? (
        <p class="banner" role="status">
          Part of this day's record could not be verified: {integrity.unreadable} unreadable,{" "}
          {integrity.missing} missing, {integrity.repeated} repeated.
        </p>
      ) : null}
      {shown ? (
        <p class="muted">
          {entries.length} of {shown.total} entries{session ? ` of session ${session}` : ""}
        </p>
      ) : null}
      {entries.length > 0 ? (
        <table class="list entries">
          <thead>
            <tr>
              <th scope="col">Time</th>
              <th scope="col">Who</th>
              <th scope="col">What</th>
              <th scope="col">Session</th>
              <th scope="col">Details</th>
            </tr>
          </thead>
          <tbody>
            {entries.map((en, i) => (
              <tr key={`${en.seq ?? i}-${en.ts}`}>
                <td class="mono">{timeOf(en.ts)}</td>
                <td>
                  {en.actor}
                  {en.role && en.role !== en.actor ? <span class="muted"> ({en.role})</span> : null}
                </td>
                <td>{en.kind}</td>
                <td class="mono">{en.session ?? ""}</td>
                <td class="mono entry-detail">{detailText(en.detail)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : shown ? (
        <p class="muted">No entries.</p>
      ) : null}
      {shown?.truncated ? (
        <button type="button" class="button" disabled={day.loading} onClick={() => setLimit((l) => l + PAGE)}>
          Load more
        </button>
      ) : null}
    </div>
  );
}

function timeOf(ts: unknown): string {
  if (typeof ts === "number") return new Date(ts).toISOString().slice(11, 19);
  if (typeof ts === "string") {
    const t = ts.indexOf("T");
    return t >= 0 ? ts.slice(t + 1, t + 9) : ts;
  }
  return "";
}

function detailText(detail: unknown): string {
  if (detail === null || detail === undefined) return "";
  if (typeof detail === "string") return detail;
  return JSON.stringify(detail);
}
