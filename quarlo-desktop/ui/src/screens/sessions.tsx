// The terminal sessions the background service keeps: start one (an agent
// and a folder), rename, end, and open in a terminal window here.
import { useState } from "preact/hooks";
import { call, defined, shell, type AdminSession, type Json } from "../ipc";
import { useLoad } from "../ui/load";
import { RenameForm } from "../ui/rename";
import { ask } from "../ui/confirm";
import { ErrorNote, LoadFailure } from "../ui/widgets";

interface Agent {
  id: string;
  label: string;
  installed: boolean;
}

// The daemon's agent list, as far as it is readable.
export function readAgents(reply: { agents: Json } | null): Agent[] {
  const list = reply && Array.isArray(reply.agents) ? reply.agents : [];
  return list.flatMap((a) => {
    if (typeof a === "string") return [{ id: a, label: a, installed: true }];
    if (a && typeof a === "object" && !Array.isArray(a) && typeof a.id === "string")
      return [{ id: a.id, label: typeof a.label === "string" ? a.label : a.id, installed: a.installed !== false }];
    return [];
  });
}

function NewSession({ onDone }: { onDone: (created: boolean) => void }) {
  const agents = useLoad(() => call("admin_agents"));
  const [id, setId] = useState("");
  const [agent, setAgent] = useState("");
  const [cwd, setCwd] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const choices = readAgents(agents.data);

  const pick = async () => {
    try {
      const folder = await shell.pickFolder("Choose the session's folder");
      if (folder) setCwd(folder);
    } catch (e) {
      setError(e);
    }
  };

  const create = async (e: Event) => {
    e.preventDefault();
    const name = id.trim();
    if (!name) {
      setError("Enter a name for the session.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await call("admin_create_session", defined({ id: name, agent: agent || undefined, cwd: cwd ?? undefined }));
      onDone(true);
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };

  return (
    <form class="card new-session" onSubmit={create} aria-label="New session">
      <div class="row">
        <label class="field">
          <span>Name</span>
          <input type="text" name="id" value={id} onInput={(e) => setId(e.currentTarget.value)} />
        </label>
        <label class="field">
          <span>Agent</span>
          <select name="agent" value={agent} onChange={(e) => setAgent(e.currentTarget.value)}>
            <option value="">Default</option>
            {choices.map((a) => (
              <option key={a.id} value={a.id} disabled={!a.installed}>
                {a.installed ? a.label : `${a.label} (not installed)`}
              </option>
            ))}
          </select>
        </label>
        <div class="field">
          <span>Folder</span>
          <div class="row">
            <code class="cwd">{cwd ?? "Home folder"}</code>
            <button type="button" class="button" onClick={pick}>
              Choose folder…
            </button>
          </div>
        </div>
      </div>
      {agents.error ? <ErrorNote error={agents.error} /> : null}
      {error ? <ErrorNote error={error} /> : null}
      <div class="row">
        <button type="submit" class="button button-primary" disabled={busy}>
          Start session
        </button>
        <button type="button" class="button" onClick={() => onDone(false)}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function SessionRow({ session, reload }: { session: AdminSession; reload: () => Promise<void> }) {
  const [renaming, setRenaming] = useState(false);
  const [alreadyOpen, setAlreadyOpen] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const title = session.name || session.id;

  const act = async (f: () => Promise<unknown>) => {
    setError(null);
    try {
      await f();
      return true;
    } catch (e) {
      setError(e);
      return false;
    }
  };

  const open = async (force: boolean) => {
    setAlreadyOpen(false);
    await act(async () => {
      const r = await call("attach_session", defined({ id: session.id, name: session.name ?? undefined, force: force || undefined }));
      if (r === "alreadyOpen") setAlreadyOpen(true);
    });
  };

  const end = async () => {
    const yes = await ask({
      title: `End “${title}”?`,
      body: <p>The programs running in it stop, and every phone watching it is disconnected.</p>,
      confirmLabel: "End session",
      danger: true,
    });
    if (yes && (await act(() => call("admin_kill_session", { id: session.id })))) await reload();
  };

  return (
    <li class="card session" data-session={session.id}>
      <div class="row">
        {renaming ? (
          <RenameForm
            current={session.name ?? ""}
            label={`New name for ${title}`}
            emptySentence="Enter a name for the session."
            save={(name) => call("admin_rename_session", { id: session.id, name })}
            onDone={(changed) => {
              setRenaming(false);
              if (changed) void reload();
            }}
          />
        ) : (
          <>
            <strong class="session-title">{title}</strong>
            <span class="muted">
              {session.agent ?? "shell"}
              {session.cwd ? ` · ${session.cwd}` : ""}
              {session.subscribers ? ` · ${session.subscribers} watching` : ""}
            </span>
          </>
        )}
      </div>
      <div class="row">
        <button type="button" class="button button-primary" onClick={() => void open(false)}>
          Open in terminal
        </button>
        <button type="button" class="button" onClick={() => setRenaming(true)}>
          Rename
        </button>
        <button type="button" class="button button-danger" onClick={end}>
          End
        </button>
      </div>
      {alreadyOpen ? (
        <div class="row already-open" role="status">
          <span>This session is already open in a terminal window.</span>
          <button type="button" class="button" onClick={() => void open(true)}>
            Open another window
          </button>
        </div>
      ) : null}
      {error ? <ErrorNote error={error} /> : null}
    </li>
  );
}

export function SessionsScreen() {
  const list = useLoad(() => call("admin_sessions"));
  const [creating, setCreating] = useState(false);
  const sessions = list.data?.sessions ?? null;
  return (
    <section class="screen" aria-labelledby="screen-title">
      <div class="row">
        <h1 id="screen-title" class="screen-title">
          Sessions
        </h1>
        {!creating ? (
          <button type="button" class="button button-primary" onClick={() => setCreating(true)}>
            New session
          </button>
        ) : null}
      </div>
      {creating ? (
        <NewSession
          onDone={(created) => {
            setCreating(false);
            if (created) void list.reload();
          }}
        />
      ) : null}
      {list.error && !sessions ? <LoadFailure error={list.error} onRetry={() => void list.reload()} /> : null}
      {list.error && sessions ? <ErrorNote error={list.error} /> : null}
      {sessions && sessions.length === 0 ? <p class="muted">No session is running.</p> : null}
      {sessions && sessions.length > 0 ? (
        <ul class="sessions">
          {sessions.map((s) => (
            <SessionRow key={s.id} session={s} reload={list.reload} />
          ))}
        </ul>
      ) : null}
    </section>
  );
}
