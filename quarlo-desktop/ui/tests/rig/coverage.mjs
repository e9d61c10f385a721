// Which commands and shell operations the page called with a valid shape,
// gathered across the page's test files: each file's process writes its
// own list to QUARLO_PAGE_CALLS (a folder) when it ends, and one check
// after all of them reads every list.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";

const called = new Set();
let hooked = false;

export function recordCall(kind, name) {
  called.add(`${kind}:${name}`);
  const folder = process.env.QUARLO_PAGE_CALLS;
  if (hooked || !folder) return;
  hooked = true;
  process.on("exit", () => {
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${basename(process.argv[1] ?? "page")}.json`), JSON.stringify([...called].sort()));
  });
}

// Every "kind:name" that some test file recorded in `folder`.
export function recordedCalls(folder) {
  const all = new Set();
  for (const f of readdirSync(folder).filter((n) => n.endsWith(".json")))
    for (const c of JSON.parse(readFileSync(join(folder, f), "utf8"))) all.add(c);
  return all;
}
