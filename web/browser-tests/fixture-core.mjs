// A small in-memory core for the panel's browser tests. Both modes answer from
// it: preview pages through routed requests to the development core's
// address, host pages through the fake bridge's `core_call`.

export const PREVIEW_CORE = "http://127.0.0.1:47821";

export function pairedStatus() {
  return {
    state: "online",
    tray: "green",
    paused: false,
    update_required: false,
    team: { name: "青禾内容工作室" },
    device: { name: "运营部的 MacBook Pro" },
    attention: [],
    waiting_for_you: [],
  };
}

export function createFixtureCore({ paired = true } = {}) {
  const core = {
    status: paired ? pairedStatus() : { state: "unpaired", tray: "grey", attention: [], waiting_for_you: [] },
    tasks: [],
    results: [],
    accounts: [],
    pair: { state: "idle" },
    // GET /v1/events/recent lists the newest of these, oldest first.
    events: [],
    settings: { max_concurrency: 1, browser: "auto", browser_detected: "chrome", cache_limit_gb: 5, cache_used_bytes: 1288490188 },
    selfTest: { ok: true, checks: [{ ok: true, message: "后台服务运行正常" }, { ok: true, message: "浏览器可以启动" }] },
    diagnosticsBytes: 3565158,
    // Codes handed out by POST /v1/pair/start, in turn; the last one repeats.
    codes: ["abcd1234"],
    codeLifetimeMinutes: 10,
    // The core's clock, which the codes' expiry counts from.
    now: () => Date.now(),
    // Path prefix -> a failure answered instead: { status, body } or "unavailable".
    failures: new Map(),
    // More answers a test adds: (method, path, body) => an answer, or undefined to pass on.
    handlers: [],
    requests: [],

    // Path prefix -> a promise the answer waits for (a request in flight).
    holds: new Map(),

    handle(method, path, body = null, headers = null) {
      for (const [prefix, hold] of core.holds) {
        if (path.startsWith(prefix)) return hold.then(() => core.answer(method, path, body, headers));
      }
      return core.answer(method, path, body, headers);
    },

    answer(method, path, body, headers) {
      core.requests.push({ method, path, body, headers });
      for (const [prefix, failure] of core.failures) {
        if (path.startsWith(prefix)) return failure === "unavailable" ? { unavailable: true } : failure;
      }
      for (const handler of core.handlers) {
        const answer = handler(method, path, body);
        if (answer !== undefined) return answer;
      }
      const route = `${method} ${path.split("?")[0]}`;
      switch (route) {
        case "GET /v1/status":
          return ok(core.status);
        case "GET /v1/tasks":
          return ok({ tasks: core.tasks });
        case "GET /v1/results":
          return ok({ results: core.results });
        case "GET /v1/accounts":
          return ok({ accounts: core.accounts });
        case "GET /v1/pair":
          return ok(core.pair);
        case "POST /v1/pair/start": {
          const code = core.codes.length > 1 ? core.codes.shift() : core.codes[0];
          const expires_at = new Date(core.now() + core.codeLifetimeMinutes * 60_000).toISOString();
          core.pair = { state: "pending", user_code: code, expires_at, message: null };
          return ok({ user_code: code, verification_uri: "https://quillmarsh.com/desktop/pair", expires_at });
        }
        case "GET /v1/events/recent": {
          const limit = Number(new URLSearchParams(path.split("?")[1]).get("limit") ?? 50);
          return ok(core.events.slice(-limit));
        }
        case "GET /v1/settings":
          return ok(core.settings);
        case "PUT /v1/settings": {
          const restart_required = body.browser !== undefined && body.browser !== core.settings.browser;
          for (const [key, value] of Object.entries(body)) core.settings[key] = value;
          return ok({ ok: true, restart_required });
        }
        case "POST /v1/diagnostics":
          return ok({ path: "/tmp/qlm-diagnostics-20250314-100000.zip", size_bytes: core.diagnosticsBytes });
        case "POST /v1/self-test":
          return ok(core.selfTest);
        case "POST /v1/unpair":
          core.status = { state: "unpaired", tray: "grey", attention: [], waiting_for_you: [] };
          return ok({ ok: true });
        default:
          return { status: 404, body: { error: { code: "not_found", message: "" } } };
      }
    },

    // Pairing is allowed in the console: the core turns paired and online.
    approve() {
      core.pair = { state: "approved" };
      core.status = pairedStatus();
    },

    // A task list that gives the sidebar's badges something to count.
    busy() {
      core.tasks = [
        { job_id: "j1", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品图文", state: "running" },
        { job_id: "j2", platform: "douyin", account_name: "青禾官方", title: "探店短视频", state: "queued" },
        { job_id: "j3", platform: "bilibili", account_name: "青禾官方", title: "开箱测评", state: "queued" },
      ];
      core.status.attention = [{ code: "login_expired", message: "抖音 · 青禾官方 登录已过期" }];
    },
  };
  return core;
}

function ok(body) {
  return { status: 200, body };
}
