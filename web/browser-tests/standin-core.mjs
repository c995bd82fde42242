// The build's stand-in core (tools/qlm-core) behind the same `handle` the
// fixture core offers, so pages can be checked against realistic data: every
// kind of event over a week, diagnostics packages of an exact size, the
// self-test, settings and unpairing as the stand-in models them.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// QLM_CORE_BIN, else the executable of the default build directory.
export const STANDIN_BIN =
  process.env.QLM_CORE_BIN ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "build", "bin", "qlm-core");
export const standinMissing = existsSync(STANDIN_BIN) ? false : `no stand-in core at ${STANDIN_BIN} (build it first)`;

export async function startStandinCore({ scenario = "full", paired = true, env = {} } = {}) {
  const token = randomBytes(32).toString("hex");
  const child = spawn(STANDIN_BIN, ["serve", "--token-stdin"], {
    env: { ...process.env, QLM_STANDIN_SCENARIO: scenario, QLM_STANDIN_PAIRED: paired ? "1" : "0", ...env },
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
    // The stand-in's test controls (see its README).
    async control(body, path = "/standin/control") {
      const answer = await request("POST", path, body);
      if (answer.status !== 200) throw new Error(`${path}: ${JSON.stringify(answer.body)}`);
      return answer.body;
    },
    async close() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      await ended;
    },
  };
  return core;
}
