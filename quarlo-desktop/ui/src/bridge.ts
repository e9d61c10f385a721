// The page's side of the bridge to the program. The program injects
// `window.quarlo` before any page script runs; each call is answered once,
// resolving with a JSON value or rejecting with one sentence.

export interface QuarloBridge {
  shell(op: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    quarlo?: QuarloBridge;
  }
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

// Nothing when the page runs outside the program (a plain browser).
export function bridge(): QuarloBridge | undefined {
  return window.quarlo;
}

export async function appInfo(): Promise<AppInfo | undefined> {
  const b = bridge();
  if (!b) return undefined;
  return (await b.shell("app_info")) as AppInfo;
}
