// The window's frame: the brand, the rail of screens and the screen chosen
// on it.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { shell } from "./ipc";
import { QuestionHost } from "./ui/confirm";
import { Toasts } from "./ui/toast";
import { AccountScreen } from "./screens/account";
import { ActivityScreen } from "./screens/activity";
import { DevicesScreen } from "./screens/devices";
import { OverviewScreen } from "./screens/overview";
import { SessionsScreen } from "./screens/sessions";
import { SettingsScreen } from "./screens/settings";
import { SupportScreen } from "./screens/support";

export interface Tab {
  id: string;
  label: string;
  screen: FunctionComponent;
}

export const TABS: Tab[] = [
  { id: "overview", label: "Overview", screen: OverviewScreen },
  { id: "devices", label: "Devices", screen: DevicesScreen },
  { id: "sessions", label: "Sessions", screen: SessionsScreen },
  { id: "activity", label: "Activity", screen: ActivityScreen },
  { id: "settings", label: "Settings", screen: SettingsScreen },
  { id: "account", label: "Account", screen: AccountScreen },
  { id: "support", label: "Support", screen: SupportScreen },
];

export function App() {
  const [tab, setTab] = useState<string>(TABS[0].id);
  const [version, setVersion] = useState<string>("");

  useEffect(() => {
    shell
      .appInfo()
      .then((info) => setVersion(info?.version ?? ""))
      .catch(() => setVersion(""));
  }, []);

  const Screen = (TABS.find((t) => t.id === tab) ?? TABS[0]).screen;
  return (
    <>
      <div class="app">
        <aside class="rail">
          <div class="rail-brand">
            <img class="rail-logo" src="/logo.png" alt="" width={32} height={32} />
            <span class="rail-name">Quarlo</span>
          </div>
          <nav class="rail-tabs" aria-label="Sections">
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                class="rail-tab"
                data-tab={t.id}
                aria-current={t.id === tab ? "page" : undefined}
                onClick={() => setTab(t.id)}
              >
                {t.label}
              </button>
            ))}
          </nav>
          <div class="rail-foot">{version ? `v${version}` : ""}</div>
        </aside>
        <main class="view">
          <Screen key={tab} />
        </main>
        <QuestionHost />
        <Toasts />
      </div>
    </>
  );
}
