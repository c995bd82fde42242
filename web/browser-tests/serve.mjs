// Serves the built pages as the app does: files of dist/ by path, unknown
// paths answered with index.html, and on HTML the app's security policy with
// the script hashes of the build.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
export const dist = join(web, "dist");

// The policy text as compiled into the app, read from its header.
export function appPolicy() {
  const header = readFileSync(join(web, "..", "src", "app", "assets.h"), "utf8");
  const m = header.match(/kContentSecurityPolicy\[\]\s*=((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!m) throw new Error("kContentSecurityPolicy not found in src/app/assets.h");
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((s) => s[1]).join("");
}

function listFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path)];
  });
}

// The scripts of the build, in the order of their paths, as the app's table lists them.
export function scriptFiles(files = listFiles(dist)) {
  const scripts = files.filter((f) => f.endsWith(".js")).sort();
  if (scripts.length === 0) throw new Error("dist has no scripts; run npm run build");
  return scripts;
}

// One policy hash per script, in the app's order.
export function scriptHashes(files = listFiles(dist)) {
  return scriptFiles(files).map(
    (file) => `'sha256-${createHash("sha256").update(readFileSync(join(dist, file))).digest("base64")}'`,
  );
}

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ico": "image/x-icon",
};

// The app's policy with more sources allowed to connect to.
export function widenConnectSrc(policy, sources) {
  if (sources.length === 0) return policy;
  if (!/(^|;\s*)connect-src /.test(policy)) throw new Error("policy has no connect-src");
  return policy.replace(/((?:^|;\s*)connect-src [^;]*)/, `$1 ${sources.join(" ")}`);
}

// Starts the server on a free loopback port; resolves with its origin and a close function.
// `connect` adds sources to the policy's connect-src: the panel's preview talks
// to a development core on the loopback address, which the app's own policy
// (rightly) refuses.
export async function serveDist({ connect = [] } = {}) {
  const files = new Set(listFiles(dist));
  const csp = `${widenConnectSrc(appPolicy(), connect)}; script-src 'self' ${scriptHashes([...files]).join(" ")}`;
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://localhost").pathname).replace(/^\/+/, "");
    if (path === "") path = "index.html";
    if (!files.has(path)) path = files.has(path + ".html") ? path + ".html" : "index.html";
    const type = TYPES[extname(path)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers);
    res.end(readFileSync(join(dist, path)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, csp, close: () => new Promise((r) => server.close(r)) };
}

// Collects everything that goes wrong on a page: console errors, script
// errors, failed requests and, through collectProblems, policy violations.
// Call before the page navigates.
export async function watchProblems(page) {
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  return problems;
}

// The problems seen so far, with the page's policy violations.
export async function collectProblems(page, problems) {
  const violations = await page.evaluate(() => window.__violations);
  return [...problems, ...violations];
}

// The play states of the page's endless animations (spinners, pulses),
// right after the page gets the event given, if any: "pointerdown" on the
// document, "focus" or "blur" on the window. A resting one is cancelled, so
// the engine no longer lists it.
export const endless = (page, event = null) =>
  page.evaluate((event) => {
    if (event === "pointerdown") document.dispatchEvent(new Event("pointerdown"));
    else if (event) window.dispatchEvent(new Event(event));
    return document.getAnimations().filter((a) => a.effect.getTiming().iterations === Infinity).map((a) => a.playState);
  }, event);

// Waits until every endless animation of the page rests (they run a few seconds).
export async function allRest(page) {
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.effect.getTiming().iterations !== Infinity || a.playState !== "running"),
  );
}
