// Builds the page into one folder (the argument, default dist/): the entry
// document, the bundled script and stylesheet, and the logo. One esbuild
// call; the file names are fixed so the build can track them.
import { build } from "esbuild";
import { copyFile, mkdir } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));

await mkdir(join(out, "assets"), { recursive: true });
await build({
  absWorkingDir: here,
  entryPoints: { index: "src/main.tsx" },
  outdir: join(out, "assets"),
  bundle: true,
  format: "esm",
  // The window is WebKitGTK 2.40 or later.
  target: ["es2022", "safari16"],
  jsx: "automatic",
  jsxImportSource: "preact",
  minify: true,
  legalComments: "none",
  logLevel: "warning",
});
await copyFile(join(here, "index.html"), join(out, "index.html"));
await copyFile(join(here, "public", "logo.png"), join(out, "logo.png"));
