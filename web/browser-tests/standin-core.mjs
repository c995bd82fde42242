// Runs the stand-in core (tools/qlm-core) for the browser tests and answers
// the panel's core calls from it, as the fixture core does: the same
// `handle(method, path, body)`, forwarded over HTTP with the core's token.
/* global fetch */
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { clearTimeout, setTimeout } from "node:timers";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");

// The executable the build made: QLM_CORE_BIN, else the default build directory's.
export function standinBinary() {
  const bin = process.env.QLM_CORE_BIN ?? join(web, "..", "build", "bin", "qlm-core");
  return existsSync(bin) ? bin : null;
}

// "2025-03-14T10:00:00+08:00": the local time of `ms` with the local offset.
export function localIso(ms) {
  const d = new Date(ms);
  const two = (n) => String(Math.abs(n)).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  const zone = `${off < 0 ? "-" : "+"}${two(Math.trunc(off / 60))}:${two(off % 60)}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}${zone}`;
}

export async function startStandin(env = {}) {
  const bin = standinBinary();
  const token = randomBytes(32).toString("hex");
  const child = spawn(bin, ["serve", "--token-stdin"], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the stand-in core did not get ready")), 10_000);
    child.once("exit", (code) => reject(new Error(`the stand-in core ended (${code})`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/QLM-CORE-READY (\{.*\})\n/);
      if (m) {
        clearTimeout(timer);
        resolve(JSON.parse(m[1]).port);
      }
    });
    child.stdin.write(`{"token":"${token}"}\n`);
  });
  const base = `http://127.0.0.1:${port}`;
  const auth = { Authorization: `Bearer ${token}` };

  const core = {
    requests: [],
    async handle(method, path, body = null) {
      core.requests.push({ method, path, body });
      try {
        const res = await fetch(base + path, {
          method,
          headers: body === null ? auth : { ...auth, "Content-Type": "application/json" },
          body: body === null ? undefined : JSON.stringify(body),
        });
        const text = await res.text();
        return { status: res.status, body: text === "" ? undefined : JSON.parse(text) };
      } catch {
        return { unavailable: true };
      }
    },
    // A control request of the stand-in (clock, data set, accounts).
    async control(path, body) {
      const res = await fetch(`${base}/standin/${path}`, {
        method: "POST",
        headers: { ...auth, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`control ${path}: ${res.status}`);
      return res.json();
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      await ended;
    },
  };
  return core;
}
