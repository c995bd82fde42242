// Idle CPU of the built control panel in WebKitGTK (its MiniBrowser) under a
// virtual display of its own, in preview mode against a fixture core:
//   node scripts/bench-panel-idle.mjs [waiting|unreachable] [--settle S] [--window S]
// "waiting" shows the frame with the pulsing device state, "unreachable" the
// start-up screen with its spinner. Prints the share of one core that the
// browser's process tree used over the window, after it settled.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createFixtureCore, PREVIEW_CORE } from "../browser-tests/fixture-core.mjs";
import { serveDist } from "../browser-tests/serve.mjs";

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const args = process.argv.slice(2);
const option = (name, fallback) => (args.includes(name) ? Number(args[args.indexOf(name) + 1]) : fallback);
const state = args.find((a) => a === "waiting" || a === "unreachable") ?? "waiting";
const settle = option("--settle", 10);
const window = option("--window", 20);
if (!existsSync(MINIBROWSER)) throw new Error(`${MINIBROWSER} is missing (libwebkit2gtk-4.1-0)`);

const sleep = (s) => new Promise((resolve) => setTimeout(resolve, s * 1000));

// Clock ticks (user + system) of a process and all its descendants.
function treeTicks(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const pid of readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^\d+ \(.*\) /s, "").split(" ");
      parent.set(pid, fields[1]);
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // Gone meanwhile.
    }
  }
  let total = 0;
  for (const [pid, t] of ticks) {
    let p = pid;
    while (p && p !== String(root) && p !== "0" && p !== "1") p = parent.get(p);
    if (p === String(root)) total += t;
  }
  return total;
}

let display = 95;
while (existsSync(`/tmp/.X${display}-lock`)) display++;
const xvfb = spawn("Xvfb", [`:${display}`, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: "ignore" });
const children = [xvfb];
const servers = [];
try {
  await sleep(1);
  servers.push(await serveDist({ connect: [PREVIEW_CORE] }));
  if (state === "waiting") {
    const core = createFixtureCore();
    core.status.tray = "yellow";
    core.status.waiting_for_you = [{ job_id: "j1", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品图文" }];
    const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
    const fixture = createServer((req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
        const url = new URL(req.url, PREVIEW_CORE);
        const answer = core.handle(req.method, url.pathname + url.search, body ? JSON.parse(body) : null);
        res.writeHead(answer.status ?? 503, { ...cors, "Content-Type": "application/json" });
        res.end(answer.body === undefined ? "" : JSON.stringify(answer.body));
      });
    });
    await new Promise((resolve) => fixture.listen(Number(new URL(PREVIEW_CORE).port), "127.0.0.1", resolve));
    servers.push({ close: () => new Promise((resolve) => fixture.close(resolve)) });
  }
  const browser = spawn(MINIBROWSER, [`${servers[0].origin}/index.html`], {
    stdio: "ignore",
    env: { ...process.env, DISPLAY: `:${display}` },
  });
  children.push(browser);
  await sleep(settle);
  if (process.env.QLM_SHOT) execFileSync("import", ["-display", `:${display}`, "-window", "root", process.env.QLM_SHOT]);
  const hz = Number(execFileSync("getconf", ["CLK_TCK"]).toString());
  const [t0, s0] = [treeTicks(browser.pid), performance.now()];
  await sleep(window);
  const [t1, s1] = [treeTicks(browser.pid), performance.now()];
  const share = (100 * (t1 - t0)) / hz / ((s1 - s0) / 1000);
  console.log(`panel ${state}, idle over ${((s1 - s0) / 1000).toFixed(1)} s: ${share.toFixed(2)} % of one core`);
} finally {
  for (const child of children.reverse()) child.kill("SIGTERM");
  for (const server of servers) await server.close();
}
