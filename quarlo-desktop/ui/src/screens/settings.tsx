// Settings: the daemon's own settings (each change sends only its key),
// what phones may do here, the background service, and the program's
// preferences. Keys an administrator policy locked stay visible but
// cannot be changed.
import { useEffect, useState } from "preact/hooks";
import { call, shell, type Json, type SettingsView } from "../ipc";
import { useLoad } from "../ui/load";
import { Switch } from "../ui/switch";
import { toastInfo } from "../ui/toast";
import { ask } from "../ui/confirm";
import { ErrorNote, LoadFailure } from "../ui/widgets";
import "./screens.css";

const LOCKED_NOTE = "set by your administrator";

const SWITCHES: { key: "audit" | "allowWrite" | "allowScreenCapture"; label: string }[] = [
  { key: "audit", label: "Keep a record of activity" },
  { key: "allowWrite", label: "Phones may type and edit files" },
  { key: "allowScreenCapture", label: "Phones may see the screen" },
];

export function SettingsScreen() {
  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        Settings
      </h1>
      <HostSettings />
      <Capabilities />
      <BackgroundService />
      <Preferences />
    </section>
  );
}

function HostSettings() {
  const view = useLoad(() => call("admin_config"));
  const [config, setConfig] = useState<SettingsView | null>(null);
  const [label, setLabel] = useState("");
  const [placeholder, setPlaceholder] = useState("");
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    if (!view.data) return;
    setConfig(view.data.config);
    setLabel(view.data.config.hostLabel ?? "");
  }, [view.data]);
  useEffect(() => {
    call("default_host_label")
      .then(setPlaceholder)
      .catch(() => setPlaceholder(""));
  }, []);

  const locked = (key: string) => view.data?.locked.includes(key) ?? false;

  // One key per change; the reply carries the settings after it.
  const change = async (patch: { [key: string]: Json }, done: string) => {
    setError(null);
    try {
      const r = await call("admin_set_config", { patch });
      if (r?.config) setConfig(r.config);
      toastInfo(done);
    } catch (e) {
      setError(e);
    }
  };

  const roots = config?.allowedRoots ?? [];
  const addFolder = async () => {
    setError(null);
    let path: string | null;
    try {
      path = await shell.pickFolder("Choose a folder phones may use");
    } catch (e) {
      setError(e);
      return;
    }
    if (!path || roots.includes(path)) return;
    await change({ allowedRoots: [...roots, path] }, "Folders saved.");
  };

  if (view.error) return <LoadFailure error={view.error} onRetry={view.reload} />;
  if (!config) return null;
  return (
    <div class="card stack settings-host" role="group" aria-labelledby="host-title">
      <h2 id="host-title" class="card-title">
        This computer
      </h2>
      {error ? <ErrorNote error={error} /> : null}
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          const v = label.trim();
          void change({ hostLabel: v === "" ? null : v }, "Name saved.");
        }}
      >
        <label for="host-label">Name shown on phones</label>
        <input
          id="host-label"
          type="text"
          value={label}
          placeholder={placeholder}
          onInput={(e) => setLabel((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="button">
          Save
        </button>
      </form>
      {SWITCHES.map(({ key, label: text }) => (
        <Switch
          key={key}
          label={text}
          checked={config[key] === true}
          disabled={locked(key)}
          note={locked(key) ? LOCKED_NOTE : undefined}
          onChange={(on) => void change({ [key]: on }, "Saved.")}
        />
      ))}
      <div class="allowed-roots" role="group" aria-labelledby="roots-title">
        <h3 id="roots-title" class="subtitle">
          Folders phones may use
          {locked("allowedRoots") ? <span class="switch-note"> {LOCKED_NOTE}</span> : null}
        </h3>
        {roots.length === 0 ? <p class="muted">Any folder: no limit is set.</p> : null}
        <ul class="folders">
          {roots.map((r) => (
            <li key={r} class="row">
              <span class="mono">{r}</span>
              <button
                type="button"
                class="button"
                disabled={locked("allowedRoots")}
                aria-label={`Remove ${r}`}
                onClick={() => void change({ allowedRoots: roots.filter((x) => x !== r) }, "Folders saved.")}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
        <button type="button" class="button" disabled={locked("allowedRoots")} onClick={() => void addFolder()}>
          Add folder…
        </button>
      </div>
      <Endpoint />
    </div>
  );
}

function Endpoint() {
  const [address, setAddress] = useState("");
  useEffect(() => {
    call("admin_endpoint")
      .then((e) => setAddress(`http://${e.host}:${e.port}/admin`))
      .catch(() => setAddress(""));
  }, []);
  return address ? (
    <p class="muted">
      Address of the admin routes: <span class="mono">{address}</span>
    </p>
  ) : null;
}

function Capabilities() {
  const caps = useLoad(() => call("admin_capabilities"));
  const c = caps.data;
  return (
    <div class="card stack" role="group" aria-labelledby="caps-title">
      <h2 id="caps-title" class="card-title">
        What phones may do here
      </h2>
      {caps.error ? <LoadFailure error={caps.error} onRetry={caps.reload} /> : null}
      {c ? (
        <>
          <dl class="roles">
            {c.roles.map((r) => (
              <div key={r.id}>
                <dt>{r.label}</dt>
                <dd>{r.hint}</dd>
              </div>
            ))}
          </dl>
          <table class="list caps">
            <thead>
              <tr>
                <th scope="col">Permission</th>
                <th scope="col">Given by</th>
              </tr>
            </thead>
            <tbody>
              {c.capabilities.map((p) => (
                <tr key={p.key}>
                  <td>
                    {p.label}
                    <div class="muted">{p.hint}</div>
                  </td>
                  <td>{p.grantedBy.map((id) => c.roles.find((r) => r.id === id)?.label ?? id).join(", ")}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      ) : null}
    </div>
  );
}

function BackgroundService() {
  const info = useLoad(() => call("service_info"));
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const act = async (run: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      toastInfo(done);
      void info.reload();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const restart = async () => {
    const yes = await ask({
      title: "Restart the background service?",
      body: <p>Phones lose their connection for a moment. Sessions keep running.</p>,
      confirmLabel: "Restart",
    });
    if (yes) await act(() => call("daemon_restart"), "Restarted.");
  };

  const s = info.data;
  return (
    <div class="card stack" role="group" aria-labelledby="service-title">
      <h2 id="service-title" class="card-title">
        Background service
      </h2>
      {s && !s.supported ? <p class="muted">The background service cannot be managed from here.</p> : null}
      {s && s.supported && !s.installed ? <p class="muted">The background service is not installed.</p> : null}
      <div class="row">
        {s && s.supported && s.installed ? (
          <>
            <span class="muted">
              Installed as <span class="mono">{s.label}</span>
            </span>
            <button type="button" class="button" disabled={busy} onClick={() => void act(() => call("service_start"), "Started.")}>
              Start
            </button>
            <button type="button" class="button" disabled={busy} onClick={() => void act(() => call("service_stop"), "Stopped.")}>
              Stop
            </button>
          </>
        ) : null}
        <button type="button" class="button" disabled={busy} onClick={() => void restart()}>
          Restart…
        </button>
      </div>
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}

function Preferences() {
  const [crash, setCrash] = useState<boolean | null>(null);
  const [login, setLogin] = useState<{ supported: boolean; enabled: boolean } | null>(null);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    call("crash_reporting_enabled").then(setCrash).catch(setError);
    call("launch_at_login").then(setLogin).catch(setError);
  }, []);

  const set = async (run: () => Promise<unknown>, after: () => void) => {
    setError(null);
    try {
      await run();
      after();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="card stack" role="group" aria-labelledby="prefs-title">
      <h2 id="prefs-title" class="card-title">
        This app
      </h2>
      {crash !== null ? (
        <Switch
          label="Send crash reports"
          checked={crash}
          onChange={(on) => void set(() => call("set_crash_reporting", { on }), () => setCrash(on))}
        />
      ) : null}
      {login?.supported ? (
        <Switch
          label="Launch at login"
          checked={login.enabled}
          onChange={(on) =>
            void set(() => call("set_launch_at_login", { on }), () => setLogin({ supported: true, enabled: on }))
          }
        />
      ) : null}
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}
