// The update offer on Overview: checked once when the page loads. A
// version on offer shows its notes and "Install"; how it installs is
// asked at that moment: by the program itself (then it restarts), or
// from the download page.
import { useEffect, useState } from "preact/hooks";
import { call, shell, type UpdateInfo } from "../ipc";
import { ErrorNote } from "../ui/widgets";
import "./screens.css";

// One check per load of the page, whichever screens are shown meanwhile.
let check: Promise<UpdateInfo | null> | null = null;

export function UpdateOffer() {
  const [offer, setOffer] = useState<UpdateInfo | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    check ??= call("update_check");
    check.then(setOffer).catch(setError);
  }, []);

  const install = async (rid: string) => {
    setError(null);
    setBusy(true);
    try {
      const how = await call("update_download_check");
      if (how.mode === "self") {
        await shell.updateInstall(rid);
        await shell.restart();
      } else {
        await call("update_download_open");
      }
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  if (!offer && !error) return null;
  return (
    <div class="card stack update" role="region" aria-labelledby="update-title">
      {offer ? (
        <>
          <h2 id="update-title" class="card-title">Quarlo {offer.version} is available</h2>
          <p class="muted">You have {offer.currentVersion}.</p>
          {offer.body ? <pre class="notes">{offer.body}</pre> : null}
          <button type="button" class="button button-primary" disabled={busy} onClick={() => void install(offer.rid)}>
            Install
          </button>
        </>
      ) : (
        <h2 id="update-title" class="card-title">Updates</h2>
      )}
      {error ? <ErrorNote error={error} /> : null}
    </div>
  );
}
