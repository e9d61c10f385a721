// The page's side of the bridge to the program. The program injects
// `window.quarlo` before any page script runs; each call is answered once,
// resolving with a JSON value or rejecting with its error: one sentence,
// or, for the program's commands, an `AdminCallError` or `CloudCallError`
// object. Events ("status-update") reach the listeners given to `on`; none
// is replayed to a listener that comes later.

export interface QuarloBridge {
  shell(op: string, args?: Record<string, unknown>): Promise<unknown>;
  invoke(command: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<unknown>;
  // Returns the way to stop listening, as `off` does.
  on(event: string, listener: (payload: unknown) => void): () => void;
  off(event: string, listener: (payload: unknown) => void): void;
}

declare global {
  interface Window {
    quarlo?: QuarloBridge;
  }
}

// Nothing when the page runs outside the program (a plain browser).
export function bridge(): QuarloBridge | undefined {
  return window.quarlo;
}
