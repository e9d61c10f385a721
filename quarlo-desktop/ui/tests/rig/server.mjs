// Serves the built page on a free loopback port as the program does: its
// files, with the program's content policy header on every answer.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The policy as the program's asset table states it (the C++ header's
// adjacent string literals, joined).
export function contentPolicy() {
  const header = readFileSync(join(ui, "..", "src", "lib", "assets.h"), "utf8");
  const m = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!m) throw new Error("the content policy was not found in assets.h");
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join("");
}

// The built page: QUARLO_PAGE_DIST (the build's copy), or a fresh build.
let built;
export function pageDist() {
  if (process.env.QUARLO_PAGE_DIST) return process.env.QUARLO_PAGE_DIST;
  if (!built) {
    built = mkdtempSync(join(tmpdir(), "quarlo-page-"));
    const r = spawnSync(process.execPath, [join(ui, "build.mjs"), built], { stdio: "inherit" });
    if (r.status !== 0) throw new Error("the page did not build");
  }
  return built;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export async function startServer(root = pageDist()) {
  if (!existsSync(join(root, "index.html"))) throw new Error(`no page in ${root}`);
  const policy = contentPolicy();
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    let body = null;
    if (file.startsWith(root + sep)) body = await readFile(file).catch(() => null);
    res.setHeader("Content-Security-Policy", policy);
    res.setHeader("Cache-Control", "no-store");
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
