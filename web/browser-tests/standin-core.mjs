// Runs the build's stand-in core (tools/qlm-core) for the browser tests and
// answers the panel's core calls from it, as the fixture core does: the same
// `handle(method, path, body)`, forwarded over HTTP with the core's token.
// Its data sets are realistic: every kind of event over a week, accounts
// mid-login, diagnostics packages of an exact size, settings and unpairing.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WAIT_MS } from "./timeouts.mjs";

// QLM_CORE_BIN, else the executable of the default build directory.
export const STANDIN_BIN =
  process.env.QLM_CORE_BIN ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "build", "bin", "qlm-core");
// The reason to skip the tests that need it, or false.
export const standinMissing = existsSync(STANDIN_BIN) ? false : `no stand-in core at ${STANDIN_BIN} (build it first, or set QLM_CORE_BIN)`;

// "2025-03-14T10:00:00+08:00": the local time of `ms` with the local offset.
export function localIso(ms) {
  const d = new Date(ms);
  const two = (n) => String(Math.abs(n)).padStart(2, "0");
  const off = -d.getTimezoneOffset();
  const zone = `${off < 0 ? "-" : "+"}${two(Math.trunc(off / 60))}:${two(off % 60)}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}${zone}`;
}

// `env`: the stand-in's settings (QLM_STANDIN_SCENARIO, QLM_STANDIN_NOW, ...).
export async function startStandin(env = {}) {
  const token = randomBytes(32).toString("hex");
  const child = spawn(STANDIN_BIN, ["serve", "--token-stdin"], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "ignore"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the stand-in core did not get ready")), WAIT_MS);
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

  const request = async (method, path, body) => {
    const headers = { Authorization: `Bearer ${token}` };
    if (body !== null && body !== undefined) headers["Content-Type"] = "application/json";
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method,
      headers,
      body: body === null || body === undefined ? undefined : JSON.stringify(body),
    });
    const raw = await res.text();
    return { status: res.status, body: raw === "" ? undefined : JSON.parse(raw) };
  };

  const core = {
    requests: [],
    async handle(method, path, body = null, headers = null) {
      core.requests.push({ method, path, body, headers });
      try {
        return await request(method, path, body);
      } catch {
        return { unavailable: true };
      }
    },
    // A control request of the stand-in under /standin/ ("control",
    // "accounts/<id>", "events", ...; see its README).
    async control(path, body) {
      const answer = await request("POST", `/standin/${path}`, body);
      if (answer.status !== 200) throw new Error(`control ${path}: ${answer.status} ${JSON.stringify(answer.body)}`);
      return answer.body;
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
