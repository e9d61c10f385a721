// The window's first frame: the brand, the rail (its tabs come with the
// screens) and the starting view, shown until the program reports its state.
import { useEffect, useState } from "preact/hooks";
import { appInfo } from "./bridge";

export function App() {
  const [version, setVersion] = useState<string>("");

  useEffect(() => {
    appInfo()
      .then((info) => setVersion(info?.version ?? ""))
      .catch(() => setVersion(""));
  }, []);

  return (
    <div class="app">
      <aside class="rail">
        <div class="rail-brand">
          <img class="rail-logo" src="/logo.png" alt="" width={32} height={32} />
          <span class="rail-name">Quarlo</span>
        </div>
        <nav class="rail-tabs" aria-label="Sections" />
        <div class="rail-foot">{version ? `v${version}` : ""}</div>
      </aside>
      <main class="view">
        <div class="view-body view-starting" role="status" aria-live="polite">
          <span class="spinner" aria-hidden="true" />
          <span>Starting…</span>
        </div>
      </main>
    </div>
  );
}
