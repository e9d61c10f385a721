// Account: signing in to the cloud account, linking this computer to one
// of its teams, and the remote-access switch that the link makes useful.
import { useEffect, useState } from "preact/hooks";
import { call, defined, shell, type CloudLinkStatus, type Json, type TunnelStatus } from "../ipc";
import { Switch } from "../ui/switch";
import { ask } from "../ui/confirm";
import { ErrorNote } from "../ui/widgets";
import "./screens.css";

// The account object of the cloud, passed on unread by the program.
type CloudAccount = Json;

export function AccountScreen() {
  const [configured, setConfigured] = useState(false);
  useEffect(() => {
    call("cloud_configured")
      .then((v) => setConfigured(v === true))
      .catch(() => setConfigured(false));
  }, []);
  // A link made or dropped changes what remote access can do.
  const [linkRev, setLinkRev] = useState(0);
  return (
    <section class="screen" aria-labelledby="screen-title">
      <h1 id="screen-title" class="screen-title">
        Account
      </h1>
      {configured ? <CloudAccountCard onLinkChanged={() => setLinkRev((n) => n + 1)} /> : null}
      <RemoteAccess key={linkRev} />
    </section>
  );
}

interface Team {
  slug: string;
  name: string;
}

// The teams of the account reply; entries without a slug are skipped.
function teamsOf(me: CloudAccount): Team[] {
  const list = me && typeof me === "object" && !Array.isArray(me) ? me.teams : null;
  if (!Array.isArray(list)) return [];
  const out: Team[] = [];
  for (const t of list) {
    if (t && typeof t === "object" && typeof (t as { slug?: unknown }).slug === "string") {
      const slug = (t as { slug: string }).slug;
      const name = (t as { name?: unknown }).name;
      out.push({ slug, name: typeof name === "string" && name ? name : slug });
    }
  }
  return out;
}

function whoOf(me: CloudAccount): string {
  const m = me && typeof me === "object" && !Array.isArray(me) ? me : {};
  if (typeof m.email === "string" && m.email) return m.email;
  if (typeof m.name === "string" && m.name) return m.name;
  return "your account";
}

function isSet(v: unknown): boolean {
  return v !== undefined && v !== null && v !== false;
}

function CloudAccountCard({ onLinkChanged }: { onLinkChanged: () => void }) {
  const [me, setMe] = useState<CloudAccount | null | undefined>(undefined);
  const [status, setStatus] = useState<CloudLinkStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [waiting, setWaiting] = useState(false);
  const [team, setTeam] = useState("");
  const [label, setLabel] = useState("");
  const [busy, setBusy] = useState(false);

  const loadStatus = () =>
    call("cloud_status")
      .then(setStatus)
      .catch(setError);

  useEffect(() => {
    call("cloud_me")
      .then(setMe)
      .catch((e) => {
        setMe(null);
        setError(e);
      });
    void loadStatus();
    call("default_host_label")
      .then(setLabel)
      .catch(() => setLabel(""));
  }, []);

  const teams = me ? teamsOf(me) : [];
  useEffect(() => {
    if (teams.length > 0 && !teams.some((t) => t.slug === team)) setTeam(teams[0]!.slug);
  }, [me]);

  const signIn = () => {
    setError(null);
    setWaiting(true);
    call("cloud_login")
      .then((acct) => {
        setMe(acct);
        void loadStatus();
      })
      .catch(setError)
      .finally(() => setWaiting(false));
  };

  const run = (work: () => Promise<unknown>) => {
    setError(null);
    setBusy(true);
    work()
      .catch(setError)
      .finally(() => setBusy(false));
  };

  const unlink = async () => {
    const yes = await ask({
      title: "Unlink this computer?",
      body: <p>Phones can then reach it only on the same network.</p>,
      confirmLabel: "Unlink",
      danger: true,
    });
    if (yes)
      run(() =>
        call("cloud_unlink").then(() => {
          onLinkChanged();
          return loadStatus();
        }),
      );
  };

  const linked = status?.linked === true;

  return (
    <div class="card stack" role="group" aria-labelledby="cloud-title">
      <h2 id="cloud-title" class="card-title">Quarlo account</h2>
      {me === null ? (
        waiting ? (
          <p class="waiting" role="status">
            <span class="spinner" aria-hidden="true" /> Finish signing in in your browser…
          </p>
        ) : (
          <button type="button" class="button button-primary" onClick={signIn}>
            Sign in
          </button>
        )
      ) : null}
      {me ? (
        <>
          <p>
            Signed in as <strong>{whoOf(me)}</strong>
          </p>
          <div class="row">
            <button type="button" class="button" onClick={() => run(() => call("cloud_open_web", { path: "/account" }))}>
              Manage account
            </button>
            <button
              type="button"
              class="button"
              disabled={busy}
              onClick={() =>
                run(() =>
                  call("cloud_logout").then(() => {
                    setMe(null);
                  }),
                )
              }
            >
              Sign out
            </button>
          </div>
        </>
      ) : null}
      {status ? <LinkNotices status={status} /> : null}
      {linked ? (
        <div class="link-state">
          <p>
            This computer is linked to your account
            {typeof status.url === "string" && /^https:\/\//i.test(status.url) ? (
              <>
                {" at "}
                <button type="button" class="link-button" onClick={() => run(() => shell.openUrl(status.url as string))}>
                  {status.url}
                </button>
              </>
            ) : null}
            .
          </p>
          <button type="button" class="button button-danger" disabled={busy} onClick={() => void unlink()}>
            Unlink this computer…
          </button>
        </div>
      ) : null}
      {me && status && !linked ? (
        <form
          class="row link-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!team) return;
            run(() =>
              call("cloud_link_this_mac", defined({ teamSlug: team, label: label || undefined })).then(() => {
                onLinkChanged();
                return loadStatus();
              }),
            );
          }}
        >
          {teams.length === 0 ? (
            <p class="muted">Your account has no team to link this computer to.</p>
          ) : (
            <>
              <label for="link-team">Team</label>
              <select id="link-team" value={team} onChange={(e) => setTeam((e.target as HTMLSelectElement).value)}>
                {teams.map((t) => (
                  <option key={t.slug} value={t.slug}>
                    {t.name}
                  </option>
                ))}
              </select>
              <button type="submit" class="button button-primary" disabled={busy}>
                Link this computer
              </button>
            </>
          )}
        </form>
      ) : null}
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}

function LinkNotices({ status }: { status: CloudLinkStatus }) {
  return (
    <>
      {isSet(status.needsRelink) ? (
        <p class="banner" role="status">
          Quarlo no longer recognises this computer. Sign in again and link it once more.
        </p>
      ) : null}
      {isSet(status.needsUpdate) ? (
        <p class="banner" role="status">
          This version of Quarlo is too old for your account. Update it to keep remote access.
        </p>
      ) : null}
      {isSet(status.accountSuspended) ? (
        <p class="banner" role="status">
          Your account is suspended.
        </p>
      ) : null}
      {status.unreadLink === true ? (
        <p class="banner" role="status">
          This computer holds a link that its background service cannot read. Restart the background service, or
          link this computer again.
        </p>
      ) : null}
    </>
  );
}

const OFF: TunnelStatus = { available: false, enabled: false, running: false, cloudLinked: false, linkInvalid: false };

function RemoteAccess() {
  const [tunnel, setTunnel] = useState<TunnelStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    call("tunnel_status")
      .then(setTunnel)
      .catch((e) => {
        // The switch stays usable: its own answer says what stands in the way.
        setTunnel(OFF);
        setError(e);
      });
  }, []);

  const flip = (enabled: boolean) => {
    setError(null);
    setBusy(true);
    call("tunnel_set", { enabled })
      .then(setTunnel)
      .catch(setError)
      .finally(() => setBusy(false));
  };

  return (
    <div class="card stack" role="group" aria-labelledby="remote-title">
      <h2 id="remote-title" class="card-title">Remote access</h2>
      <p class="muted">Reach this computer from your phone when you are away from its network.</p>
      {tunnel ? (
        <Switch label="Remote access" checked={tunnel.enabled} disabled={busy} onChange={flip} />
      ) : null}
      {tunnel?.enabled && !tunnel.running && !tunnel.linkInvalid ? (
        <p class="banner" role="status">
          Remote access runs while the background service runs in this app.
        </p>
      ) : null}
      {tunnel?.linkInvalid ? (
        <p class="banner" role="status">
          Quarlo refused this computer's link, so remote access is stopped. Link this computer again.
        </p>
      ) : null}
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}
