// The panel's only road to the core: `core_call` inside the host, a
// development core on the loopback address in preview.
import { invoke } from "../shared/bridge";
import { isHost } from "../shared/isHost";
import {
  accountNames,
  list,
  obj,
  storeAccountNames,
  text,
  toAccountItem,
  toDeviceStatus,
  toJobsView,
  toLoginOutcome,
  toLogLine,
  toPairingInfo,
  toSettingsBody,
  toSettingsView,
  type AccountItem,
  type DeviceStatus,
  type JobsView,
  type LoginOutcome,
  type LogLine,
  type PairingInfo,
  type SettingsPatch,
  type SettingsView,
} from "./records";

export type CoreErrorDetail =
  | { kind: "unavailable" }
  | { kind: "bad_response" }
  | { kind: "status"; code: number; body: unknown }
  | { kind: "too_large"; max: number };

// A failed core request; `detail` is the host's error object as sent.
export class CoreError extends Error {
  readonly detail: CoreErrorDetail;

  constructor(detail: CoreErrorDetail) {
    super(detail.kind === "status" ? `status ${detail.code}` : detail.kind);
    this.name = "CoreError";
    this.detail = detail;
  }
}

export type HttpMethod = "GET" | "POST" | "PUT" | "DELETE";

// The development core of `previewCoreCall`.
export const PREVIEW_CORE = "http://127.0.0.1:47821";
const PREVIEW_TOKEN = "dev";

export async function previewCoreCall(method: HttpMethod, path: string, body?: unknown): Promise<unknown> {
  const headers: Record<string, string> = { Authorization: `Bearer ${PREVIEW_TOKEN}` };
  const init: RequestInit = { method, headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res: Response;
  let raw: string;
  try {
    res = await fetch(PREVIEW_CORE + path, init);
    raw = await res.text();
  } catch {
    throw new CoreError({ kind: "unavailable" });
  }
  let parsed: unknown = null;
  if (raw !== "") {
    try {
      parsed = JSON.parse(raw);
    } catch {
      throw new CoreError({ kind: "bad_response" });
    }
  }
  if (res.status < 200 || res.status > 299) throw new CoreError({ kind: "status", code: res.status, body: parsed });
  return parsed;
}

export async function coreCall<T = unknown>(method: HttpMethod, path: string, body?: unknown): Promise<T> {
  if (!isHost()) return (await previewCoreCall(method, path, body)) as T;
  try {
    return await invoke<T>("core_call", { method, path, body: body === undefined ? null : body });
  } catch (err) {
    const detail = obj(err);
    if (detail !== null && "kind" in detail) throw new CoreError(detail as CoreErrorDetail);
    throw new CoreError({ kind: "unavailable" });
  }
}

// ---- messages

export const FALLBACK_TEXT = "操作没有完成，请稍后再试";

// The "error" object of a core error body, or null.
export function errorBody(body: unknown): Record<string, unknown> | null {
  return obj(obj(body)?.error);
}

const CJK = /[\u4e00-\u9fa5]/;

// A failure as a sentence for the user.
export function error_text(error: unknown, fallback: string = FALLBACK_TEXT): string {
  if (error instanceof CoreError) {
    const d = error.detail;
    if (d.kind === "unavailable") return "溪石舟没有响应，请稍等片刻";
    if (d.kind === "status") {
      const message = text(errorBody(d.body)?.message);
      if (message !== null && message.trim() !== "") return message;
      if (d.code === 409) return "现在不能这样操作，请刷新后再试";
      if (d.code === 404) return "找不到这一项，可能已经被移除";
    }
    return fallback;
  }
  // The host's update and settings commands fail with Chinese texts meant for the user.
  if (typeof error === "string" && CJK.test(error)) return error;
  return fallback;
}

// The core's error code of a failure, for the pages that act on it.
export function error_code(error: unknown): string | null {
  if (!(error instanceof CoreError) || error.detail.kind !== "status") return null;
  return text(errorBody(error.detail.body)?.code);
}

// ---- account names

const ACCOUNT_NAMES_TTL_MS = 60_000;
let accountsInFlight: Promise<unknown[]> | null = null;

// GET /v1/accounts, storing the names. Overlapping callers share one request.
function fillAccountNames(): Promise<unknown[]> {
  if (accountsInFlight === null) {
    accountsInFlight = coreCall<unknown>("GET", "/v1/accounts")
      .then((answer) => {
        const accounts = Array.isArray(obj(answer)?.accounts) ? (obj(answer)!.accounts as unknown[]) : [];
        storeAccountNames(accounts);
        return accounts;
      })
      .finally(() => {
        accountsInFlight = null;
      });
  }
  return accountsInFlight;
}

let lastNamesAttempt = -Infinity;

// Refills the names when a task names an unknown account and the last fill is
// older than a minute. A failed fill only leaves the names as they are.
async function namesFor(tasks: unknown): Promise<void> {
  const missing = list(tasks).some((t) => {
    const id = text(t.account_id);
    return id !== null && !accountNames.names.has(id);
  });
  // A failed fill counts as an attempt, so a core that keeps failing is asked
  // at most once a minute.
  if (!missing) return;
  if (accountsInFlight) {
    await accountsInFlight.catch(() => {});
    return;
  }
  const last = Math.max(accountNames.filledAt, lastNamesAttempt);
  if (Date.now() - last <= ACCOUNT_NAMES_TTL_MS) return;
  lastNamesAttempt = Date.now();
  await fillAccountNames().catch(() => {});
}

// For tests: forget every name.
export function resetAccountNames(): void {
  accountNames.names.clear();
  accountNames.filledAt = -Infinity;
  lastNamesAttempt = -Infinity;
  accountsInFlight = null;
}

// ---- operations

let lastStart: unknown = null;

function tasksOf(answer: unknown): unknown {
  return obj(answer)?.tasks;
}

const NO_TASKS = { tasks: [] };

const id = encodeURIComponent;

export const coreApi = {
  async status(): Promise<DeviceStatus> {
    const [status, tasks] = await Promise.all([
      coreCall("GET", "/v1/status"),
      coreCall("GET", "/v1/tasks").catch(() => NO_TASKS),
    ]);
    await namesFor(tasksOf(tasks));
    return toDeviceStatus(status, tasks);
  },

  setPaused(paused: boolean): Promise<unknown> {
    return coreCall("POST", paused ? "/v1/pause" : "/v1/resume");
  },

  async pairing(): Promise<PairingInfo> {
    return toPairingInfo(await coreCall("GET", "/v1/pair"), lastStart);
  },

  async startPairing(renew = false): Promise<PairingInfo> {
    const answer = await (renew ? coreCall("POST", "/v1/pair/start", { renew: true }) : coreCall("POST", "/v1/pair/start"));
    lastStart = answer;
    return toPairingInfo({ state: "pending", user_code: obj(answer)?.user_code, message: null }, answer);
  },

  unpair(remove: boolean): Promise<unknown> {
    return coreCall("POST", "/v1/unpair", { remove_local_logins: remove });
  },

  async accounts(): Promise<AccountItem[]> {
    return list(await fillAccountNames()).map(toAccountItem);
  },

  login(accountId: string, rebind = false): Promise<unknown> {
    return coreCall("POST", `/v1/accounts/${id(accountId)}/login`, { rebind });
  },

  recheck(accountId: string): Promise<unknown> {
    return coreCall("POST", `/v1/accounts/${id(accountId)}/recheck`);
  },

  removeLocalLogin(accountId: string): Promise<unknown> {
    return coreCall("DELETE", `/v1/accounts/${id(accountId)}/local-login`);
  },

  async jobs(): Promise<JobsView> {
    const [tasks, results, status] = await Promise.all([
      coreCall("GET", "/v1/tasks"),
      coreCall("GET", "/v1/results?days=7"),
      coreCall("GET", "/v1/status"),
    ]);
    await namesFor(tasksOf(tasks));
    return toJobsView(tasks, results, status);
  },

  focusJob(jobId: string): Promise<unknown> {
    return coreCall("POST", `/v1/jobs/${id(jobId)}/focus`);
  },

  async loginOutcome(accountId: string, after: number): Promise<LoginOutcome | null> {
    const events = list(await coreCall("GET", "/v1/events/recent?limit=100"));
    const found = events.find(
      (e) => e.event === "login_finished" && typeof e.id === "number" && e.id > after && e.account_id === accountId,
    );
    return found ? toLoginOutcome(found) : null;
  },

  async lastEventId(): Promise<number> {
    const events = list(await coreCall("GET", "/v1/events/recent?limit=1"));
    return events.reduce((max, e) => (typeof e.id === "number" && e.id > max ? e.id : max), 0);
  },

  async logs(n = 500): Promise<LogLine[]> {
    const events = list(await coreCall("GET", `/v1/events/recent?limit=${n}`));
    return events.map(toLogLine).filter((l): l is LogLine => l !== null);
  },

  exportDiagnostics(): Promise<{ path: string; size_bytes: number }> {
    return coreCall("POST", "/v1/diagnostics");
  },

  selfTest(): Promise<{ ok: boolean; checks: Array<{ ok: boolean; message: string }> }> {
    return coreCall("POST", "/v1/self-test");
  },

  async settings(): Promise<SettingsView> {
    return toSettingsView(await coreCall("GET", "/v1/settings"));
  },

  async updateSettings(patch: SettingsPatch): Promise<{ restart_required: boolean }> {
    const answer = await coreCall("PUT", "/v1/settings", toSettingsBody(patch));
    return { restart_required: obj(answer)?.restart_required === true };
  },
};

export type CoreApi = typeof coreApi;
