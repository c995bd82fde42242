// The panel's own records, mapped from the core's JSON answers. Only the
// members named here are read; anything else in an answer is ignored, and a
// member of the wrong type counts as absent.

type Json = Record<string, unknown>;

export function obj(v: unknown): Json | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : null;
}

export function list(v: unknown): Json[] {
  return Array.isArray(v) ? v.map(obj).filter((x): x is Json => x !== null) : [];
}

export function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

// A date-time text that the standard parser reads; anything else is absent.
export function time(v: unknown): string | null {
  return typeof v === "string" && Number.isFinite(Date.parse(v)) ? v : null;
}

export function timeMs(v: unknown): number | null {
  const t = time(v);
  return t === null ? null : Date.parse(t);
}

// ---- platforms

const PLATFORM_NAMES: Record<string, string> = {
  xiaohongshu: "小红书",
  douyin: "抖音",
  wechat_channels: "视频号",
  wechat_official: "公众号",
  bilibili: "B站",
  weibo: "微博",
  kuaishou: "快手",
  baijiahao: "百家号",
  linkedin: "LinkedIn",
  instagram: "Instagram",
  facebook: "Facebook",
  x: "X",
  threads: "Threads",
  tiktok: "TikTok",
  youtube: "YouTube",
};

export function platformName(code: string): string {
  return Object.hasOwn(PLATFORM_NAMES, code) ? PLATFORM_NAMES[code] : code;
}

// "小红书 · 账号" when there is an account, else "小红书「标题」".
export function subjectLabel(platform: string | null, accountName: string | null, title: string | null): string {
  if (!platform) return "";
  const name = platformName(platform);
  if (accountName) return `${name} · ${accountName}`;
  if (title) return `${name}「${title}」`;
  return name;
}

// Puts the subject before a message, unless the message already names the platform.
export function withSubject(label: string, message: string, platform?: string | null): string {
  if (!label) return message;
  if (platform && message.includes(platformName(platform))) return message;
  return `${label}：${message}`;
}

// ---- account names

// Page-wide: account id to display name, with the time of the last fill.
export const accountNames = {
  names: new Map<string, string>(),
  filledAt: -Infinity,
};

export function storeAccountNames(accounts: unknown[]): void {
  for (const a of list(accounts)) {
    const id = text(a.account_id);
    const name = text(a.display_name);
    if (id !== null && name !== null) accountNames.names.set(id, name);
  }
  accountNames.filledAt = Date.now();
}

// ---- jobs

export type JobState =
  | "queued"
  | "running"
  | "waiting_user"
  | "verifying"
  | "succeeded"
  | "failed"
  | "manual"
  | "cancelled"
  | "unknown";

export interface JobItem {
  id: string;
  platform: string;
  account_name: string | null;
  title: string;
  state: JobState;
  message: string | null;
  finished_at: string | null;
  deadline_at: string | null;
}

export interface JobsView {
  queued: JobItem[];
  running: JobItem[];
  recent: JobItem[];
}

function taskState(state: unknown): JobState {
  switch (state) {
    case "queued":
      return "queued";
    case "waiting_for_you":
      return "waiting_user";
    case "human_verification":
      return "verifying";
    default:
      return "running";
  }
}

export function outcomeState(outcome: unknown): JobState {
  switch (outcome) {
    case "succeeded":
    case "success":
      return "succeeded";
    case "failed":
      return "failed";
    case "manual":
    case "manual_required":
      return "manual";
    case "cancelled":
    case "canceled":
      return "cancelled";
    default:
      return "unknown";
  }
}

export function taskToJob(task: Json, waiting?: Json | null): JobItem {
  const accountId = text(task.account_id);
  return {
    id: text(task.job_id) ?? "",
    platform: text(task.platform) ?? "",
    account_name:
      text(waiting?.account_name) ??
      text(task.account_name) ??
      (accountId !== null ? (accountNames.names.get(accountId) ?? null) : null),
    title: text(task.title) ?? "",
    state: taskState(task.state),
    message: text(waiting?.message),
    finished_at: null,
    deadline_at: time(waiting?.deadline_at) ?? time(task.deadline_at),
  };
}

export function waitingToJob(entry: Json): JobItem {
  const kind = text(entry.kind) ?? "";
  return {
    id: text(entry.job_id) ?? "",
    platform: text(entry.platform) ?? "",
    account_name: text(entry.account_name),
    title: text(entry.title) ?? "",
    state: kind.startsWith("human_verification") ? "verifying" : "waiting_user",
    message: text(entry.message),
    finished_at: null,
    deadline_at: time(entry.deadline_at),
  };
}

export function resultToJob(result: Json): JobItem {
  return {
    id: text(result.job_id) ?? "",
    platform: text(result.platform) ?? "",
    account_name: text(result.account_name),
    title: text(result.title) ?? "",
    state: outcomeState(result.outcome),
    message: null,
    finished_at: time(result.finished_at),
    deadline_at: null,
  };
}

function waitingByJob(waiting: Json[]): Map<string, Json> {
  const byJob = new Map<string, Json>();
  for (const w of waiting) {
    const id = text(w.job_id);
    if (id !== null && !byJob.has(id)) byJob.set(id, w);
  }
  return byJob;
}

// From the answers of GET /v1/tasks, /v1/results and /v1/status.
export function toJobsView(tasks: unknown, results: unknown, status: unknown): JobsView {
  const taskList = list(obj(tasks)?.tasks);
  const byJob = waitingByJob(list(obj(status)?.waiting_for_you));
  return {
    queued: taskList.filter((t) => t.state === "queued").map((t) => taskToJob(t)),
    running: taskList.filter((t) => t.state !== "queued").map((t) => taskToJob(t, byJob.get(text(t.job_id) ?? ""))),
    recent: list(obj(results)?.results).map(resultToJob),
  };
}

// ---- device status

export type Connection = "online" | "connecting" | "offline";
export type Attention = "none" | "waiting_user" | "needs_action";

export interface DeviceStatus {
  paired: boolean;
  revoked: boolean;
  team_name: string | null;
  device_name: string | null;
  connection: Connection;
  paused: boolean;
  update_required: boolean;
  attention: Attention;
  attention_text: string | null;
  current_jobs: JobItem[];
  counts: { queued: number; expired_accounts: number };
}

const PAIRED_STATES = new Set(["connecting", "online", "offline", "paused", "update_required", "stopping"]);

export const WAITING_DEFAULT_MESSAGE = "内容已填好，请核对后点「发布」";

function connectionOf(state: unknown): Connection {
  if (state === "online" || state === "paused" || state === "update_required") return "online";
  if (state === "connecting") return "connecting";
  return "offline";
}

function attentionOf(tray: unknown): Attention {
  if (tray === "red") return "needs_action";
  if (tray === "yellow") return "waiting_user";
  return "none";
}

function attentionText(attention: Attention, entries: Json[], waiting: Json[]): string | null {
  if (attention === "none") return null;
  const first = entries.length > 0 ? text(entries[0].message) : null;
  if (first !== null) return first;
  if (waiting.length === 0) return null;
  const w = waiting[0];
  const platform = text(w.platform);
  const label = subjectLabel(platform, text(w.account_name), text(w.title));
  return withSubject(label, text(w.message) ?? WAITING_DEFAULT_MESSAGE, platform);
}

// From the answers of GET /v1/status and GET /v1/tasks.
export function toDeviceStatus(status: unknown, tasks: unknown): DeviceStatus {
  const s = obj(status) ?? {};
  const state = s.state;
  const attention = attentionOf(s.tray);
  const entries = list(s.attention);
  const waiting = list(s.waiting_for_you);
  const taskList = list(obj(tasks)?.tasks);
  const byJob = waitingByJob(waiting);

  const current = taskList.filter((t) => t.state !== "queued").map((t) => taskToJob(t, byJob.get(text(t.job_id) ?? "")));
  const listed = new Set(current.map((j) => j.id));
  for (const w of waiting) {
    const id = text(w.job_id) ?? "";
    if (listed.has(id)) continue;
    listed.add(id);
    current.push(waitingToJob(w));
  }

  return {
    paired: typeof state === "string" && PAIRED_STATES.has(state),
    revoked: state === "revoked",
    team_name: text(obj(s.team)?.name),
    device_name: text(obj(s.device)?.name),
    connection: connectionOf(state),
    paused: s.paused === true || state === "paused",
    update_required: s.update_required === true || state === "update_required",
    attention,
    attention_text: attentionText(attention, entries, waiting),
    current_jobs: current,
    counts: {
      queued: taskList.filter((t) => t.state === "queued").length,
      expired_accounts: entries.filter((e) => e.code === "login_expired").length,
    },
  };
}

// ---- accounts

export type AccountState =
  | "checking"
  | "logging_in"
  | "other_device"
  | "logged_in"
  | "expiring"
  | "expired"
  | "unknown"
  | "logged_out";

export interface AccountItem {
  id: string;
  platform: string;
  name: string;
  state: AccountState;
  other_device_name: string | null;
  checked_at: string | null;
}

function accountState(localLogin: unknown, binding: unknown): AccountState {
  if (localLogin === "checking" || localLogin === "logging_in") return localLogin;
  if (binding === "other_device") return "other_device";
  switch (localLogin) {
    case "logged_in":
    case "expiring":
    case "expired":
    case "unknown":
      return localLogin;
    case "missing":
      return "logged_out";
    default:
      return "unknown";
  }
}

export function toAccountItem(account: Json): AccountItem {
  const other = account.binding === "other_device";
  return {
    id: text(account.account_id) ?? "",
    platform: text(account.platform) ?? "",
    name: text(account.display_name) ?? "",
    state: accountState(account.local_login, account.binding),
    other_device_name: other ? text(account.bound_device_name) : null,
    checked_at: time(account.last_checked_at),
  };
}

// ---- pairing

export type PairingInfoState = "waiting" | "approved" | "denied" | "expired" | "error" | "idle";

export interface PairingInfo {
  state: PairingInfoState;
  user_code: string | null;
  verification_uri: string | null;
  expires_at: string | null;
  message: string | null;
  error_code: string | null;
}

// Letters and digits only, upper-cased: how two renderings of one code compare.
export function normalizeCode(code: string): string {
  return code.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
}

function pairingState(state: unknown): PairingInfoState {
  switch (state) {
    case "pending":
      return "waiting";
    case "approved":
    case "denied":
    case "expired":
    case "error":
    case "idle":
      return state;
    default:
      return "error";
  }
}

export function toPairingInfo(pair: unknown, lastStart: unknown): PairingInfo {
  const p = obj(pair) ?? {};
  const start = obj(lastStart);
  const code = text(p.user_code);
  const startCode = text(start?.user_code);
  const sameCode = code !== null && startCode !== null && normalizeCode(code) !== "" && normalizeCode(code) === normalizeCode(startCode);
  return {
    state: pairingState(p.state),
    user_code: code,
    verification_uri: text(p.verification_uri) ?? (sameCode ? text(start!.verification_uri) : null),
    expires_at: time(p.expires_at) ?? (sameCode ? time(start!.expires_at) : null),
    message: text(p.message),
    error_code: text(p.error_code),
  };
}

// ---- settings

export type Browser = "auto" | "msedge" | "chrome" | "bundled";

export interface SettingsView {
  concurrency: number | null;
  browser: Browser;
  browser_detected: Browser | null;
  cache_limit_gb: number | null;
  cache_used_bytes: number | null;
}

export interface SettingsPatch {
  concurrency?: number;
  browser?: Browser;
  cache_limit_gb?: number;
}

const BROWSERS = new Set<unknown>(["auto", "msedge", "chrome", "bundled"]);

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function toSettingsView(settings: unknown): SettingsView {
  const s = obj(settings) ?? {};
  return {
    concurrency: num(s.max_concurrency),
    browser: BROWSERS.has(s.browser) ? (s.browser as Browser) : "auto",
    browser_detected: BROWSERS.has(s.browser_detected) ? (s.browser_detected as Browser) : null,
    cache_limit_gb: num(s.cache_limit_gb),
    cache_used_bytes: num(s.cache_used_bytes),
  };
}

export function toSettingsBody(patch: SettingsPatch): Json {
  const body: Json = {};
  if (patch.concurrency !== undefined) body.max_concurrency = patch.concurrency;
  if (patch.browser !== undefined) body.browser = patch.browser;
  if (patch.cache_limit_gb !== undefined) body.cache_limit_gb = patch.cache_limit_gb;
  return body;
}

// ---- events and logs

export type LogLevel = "info" | "warn" | "error";

export interface LogLine {
  seq: number;
  at: string | null;
  level: LogLevel;
  text: string;
}

export interface LoginOutcome {
  ok: boolean;
  code: string | null;
  message: string | null;
}

export function eventLevel(event: Json): LogLevel {
  switch (event.event) {
    case "job_finished":
      return outcomeState(event.outcome) === "succeeded" ? "info" : "error";
    case "revoked":
    case "assisted_publish_timeout":
    case "human_verification_timeout":
      return "error";
    case "login_finished":
      return event.ok === false ? "error" : "info";
    case "login_check":
      if (event.ok === false || event.status === "expired") return "error";
      return event.status === "expiring" ? "warn" : "info";
    case "human_verification_required":
    case "update_required":
    case "job_cancelled":
      return "warn";
    default:
      return "info";
  }
}

const EVENT_TEXTS: Record<string, string> = {
  job_cancelled: "控制台取消了这个任务",
  assisted_publish_waiting: WAITING_DEFAULT_MESSAGE,
  assisted_publish_confirmed: "已点发布，正在确认结果",
  assisted_publish_timeout: "等太久没人点发布，已改为人工发布",
  human_verification_required: "平台要求验证，请在浏览器里完成",
  human_verification_resolved: "验证已完成",
  human_verification_timeout: "验证等太久没完成",
  login_started: "已打开登录页，等你扫码",
  login_check: "已检查登录状态",
  revoked: "已断开这台电脑",
  update_required: "需要更新到新版本才能继续接收任务",
};

// The event's own text, for events that come without a message.
export function eventText(event: Json): string | null {
  const kind = text(event.event);
  switch (kind) {
    case "job_finished":
      return outcomeState(event.outcome) === "succeeded" ? "已发布" : "没发出去";
    case "login_finished":
      return event.ok === false ? "扫码登录没有完成" : "扫码登录成功";
    case "status": {
      const label = text(event.state_label);
      return label === null ? null : `状态：${label}`;
    }
    default:
      return kind !== null && Object.hasOwn(EVENT_TEXTS, kind) ? EVENT_TEXTS[kind] : null;
  }
}

export function toLogLine(event: Json): LogLine | null {
  const level = eventLevel(event);
  const platform = text(event.platform);
  const account = text(event.account_name);
  const title = text(event.title);
  const label = subjectLabel(platform, account, title);
  const message = text(event.message);
  const base = { seq: num(event.id) ?? 0, at: time(event.ts), level };

  if (event.event === "job_received" && message === null) {
    if (!label) return { ...base, text: "收到任务" };
    return { ...base, text: `收到任务：${label}${account && title ? `「${title}」` : ""}` };
  }
  const body = message ?? eventText(event);
  if (body === null) return null;
  return { ...base, text: withSubject(label, body, platform) };
}

export function toLoginOutcome(event: Json): LoginOutcome {
  return { ok: event.ok !== false, code: text(event.code), message: text(event.message) };
}
