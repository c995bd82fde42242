// Data for the home, jobs and accounts pages, laid out around a fixed clock
// T (the page's clock is fixed there too), and the core's answers those
// pages need beyond the fixture's own: pause, focus, logins, rechecks,
// removals and recent events.
import { createFixtureCore } from "./fixture-core.mjs";

export const DAY = 24 * 60 * 60 * 1000;
// 10:00 local time, so that today's first results lie well after midnight.
export const T = new Date(2025, 2, 14, 10, 0, 0).getTime();
export const MIDNIGHT = new Date(2025, 2, 14).getTime();
const MIN = 60_000;
const iso = (ms) => new Date(ms).toISOString();

const task = (job_id, platform, account_name, title, state, deadline) => ({
  job_id,
  platform,
  account_id: `acc-${job_id}`,
  ...(account_name ? { account_name } : {}),
  title,
  state,
  deadline_at: deadline,
});

const result = (job_id, platform, account_name, title, outcome, at) => ({
  job_id,
  platform,
  account_name,
  title,
  outcome,
  finished_at: iso(at),
});

const account = (account_id, platform, display_name, local_login, extra = {}) => ({
  account_id,
  platform,
  display_name,
  local_login,
  binding: "this_device",
  bound_device_name: null,
  last_checked_at: null,
  ...extra,
});

export function jobsData(core) {
  core.status.tray = "yellow";
  core.tasks = [
    task("j1", "xiaohongshu", "青禾日常", "春季新品图文：三款新茶的冲泡方法", "waiting_for_you", iso(T + 900_000)),
    task("j2", "douyin", "青禾官方", "探店短视频", "human_verification", iso(T + 300_000)),
    task("j3", "bilibili", "青禾官方", "开箱测评", "running", "soon"),
    task("j4", "weibo", null, "周末活动预告", "queued", iso(T + 3 * 3600_000)),
    task("j5", "kuaishou", "青禾快手", "门店日常", "queued", iso(T + 5 * 3600_000)),
  ];
  core.status.waiting_for_you = [
    { job_id: "j1", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品图文：三款新茶的冲泡方法", kind: "assisted_publish", deadline_at: iso(T + 900_000) },
    { job_id: "j2", platform: "douyin", account_name: "青禾官方", title: "探店短视频", kind: "human_verification_slider", message: "抖音要求滑块验证，请在浏览器里完成", deadline_at: iso(T + 300_000) },
  ];
  core.results = [
    result("r1", "xiaohongshu", "青禾日常", "早春上新", "succeeded", T - 5 * MIN),
    result("r2", "douyin", "青禾官方", "新品试喝", "failed", T - 40 * MIN),
    result("r3", "bilibili", "青禾官方", "茶具开箱", "success", MIDNIGHT),
    // A second before midnight: listed, but not one of today's.
    result("r4", "weibo", "青禾微博", "夜间福利", "failed", MIDNIGHT - 1000),
    result("r5", "kuaishou", "青禾快手", "门店探访", "cancelled", T - 2 * DAY),
    result("r6", "wechat_channels", "视频号小店", "周年庆", "succeeded", T - 7 * DAY),
    // Seven days and a second ago: the core may still list it, the page does not.
    result("r7", "baijiahao", "青禾百家", "旧闻", "failed", T - 7 * DAY - 1000),
  ];
  return core;
}

export function accountsData(core) {
  core.accounts = [
    account("a1", "xiaohongshu", "青禾日常", "logged_in", { last_checked_at: iso(T - 5 * MIN) }),
    account("a2", "douyin", "青禾官方", "expiring", { last_checked_at: iso(T - 3 * 3600_000) }),
    account("a3", "bilibili", "青禾B站", "missing"),
    account("a4", "weibo", "青禾微博", "logged_in", { binding: "other_device", bound_device_name: "前台电脑", last_checked_at: iso(T - 5 * MIN) }),
    account("a5", "kuaishou", "青禾快手", "expired", { last_checked_at: iso(T - DAY) }),
    account("a6", "wechat_channels", "视频号小店", "logging_in"),
    account("a7", "baijiahao", "青禾百家", "checking"),
    account("a8", "wechat_official", "青禾公众号", "unknown"),
    account("a9", "douyin", "青石茶舍抖音", "logged_in", { binding: "other_device" }),
  ];
  return core;
}

// The answers beyond the fixture's own. `core.recheckStatus` is the status
// a recheck answers; `core.events` the recent events, oldest first.
export function pageRoutes(core) {
  core.events = [];
  core.recheckStatus = "valid";
  core.focusAnswer = { ok: true };
  const ok = (body) => ({ status: 200, body });
  core.handlers.push((method, path, body) => {
    const url = new URL(path, "http://core");
    const p = url.pathname;
    if (method === "GET" && p === "/v1/events/recent") {
      return ok(core.events.slice(-Number(url.searchParams.get("limit") ?? 50)));
    }
    if (method === "POST" && (p === "/v1/pause" || p === "/v1/resume")) {
      core.status.paused = p === "/v1/pause";
      return ok({ ok: true, paused: core.status.paused });
    }
    if (method === "POST" && /^\/v1\/jobs\/[^/]+\/focus$/.test(p)) return ok(core.focusAnswer);
    const m = p.match(/^\/v1\/accounts\/([^/]+)\/(login|recheck|local-login)$/);
    if (!m) return undefined;
    const acc = core.accounts.find((a) => a.account_id === decodeURIComponent(m[1]));
    if (!acc) return { status: 404, body: { error: { code: "not_found", message: "" } } };
    if (method === "POST" && m[2] === "login") {
      acc.local_login = "logging_in";
      return ok({ ok: true, status: "pending", rebind: body?.rebind });
    }
    if (method === "POST" && m[2] === "recheck") return ok({ status: core.recheckStatus });
    if (method === "DELETE" && m[2] === "local-login") {
      acc.local_login = "missing";
      return ok({ ok: true });
    }
    return undefined;
  });
  return core;
}

// A paired core with every kind of task, result and account.
export function pagesCore() {
  return pageRoutes(accountsData(jobsData(createFixtureCore())));
}

// A promise with its resolve at hand, for answers that wait.
export function gate() {
  let open;
  const promise = new Promise((resolve) => (open = resolve));
  return { promise, open };
}
