// The panel's only road to the core: a `CoreCall` chosen at start-up (the
// host's `core_call`, or a development core in preview) wrapped in a
// `CoreClient`, which also keeps the page's account names.
import type { QlmBridge } from "../../shared/bridge";
import { list, obj, text } from "./json";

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

// One request to the core: resolves with its JSON answer, rejects with a CoreError.
export type CoreCall = (method: HttpMethod, path: string, body?: unknown) => Promise<unknown>;

// Through the host's `core_call`.
export function bridgeCoreCall(bridge: QlmBridge): CoreCall {
  return async (method, path, body) => {
    try {
      return await bridge.invoke("core_call", { method, path, body: body === undefined ? null : body });
    } catch (err) {
      const detail = obj(err);
      if (detail !== null && "kind" in detail) throw new CoreError(detail as CoreErrorDetail);
      throw new CoreError({ kind: "unavailable" });
    }
  };
}

export const ACCOUNT_NAMES_TTL_MS = 60_000;

export class CoreClient {
  private readonly transport: CoreCall;
  private readonly now: () => number;
  // Account id to display name, page-wide, with the time of the last fill.
  private readonly names = new Map<string, string>();
  private filledAt = -Infinity;
  private lastAttempt = -Infinity;
  private accountsInFlight: Promise<unknown[]> | null = null;

  constructor(transport: CoreCall, now: () => number = Date.now) {
    this.transport = transport;
    this.now = now;
  }

  call<T = unknown>(method: HttpMethod, path: string, body?: unknown): Promise<T> {
    return this.transport(method, path, body) as Promise<T>;
  }

  get accountNames(): ReadonlyMap<string, string> {
    return this.names;
  }

  // GET /v1/accounts, storing the names; resolves with the raw accounts.
  // Overlapping callers share one request.
  fillAccountNames(): Promise<unknown[]> {
    if (this.accountsInFlight === null) {
      this.accountsInFlight = this.call<unknown>("GET", "/v1/accounts")
        .then((answer) => {
          const accounts = Array.isArray(obj(answer)?.accounts) ? (obj(answer)!.accounts as unknown[]) : [];
          for (const a of list(accounts)) {
            const id = text(a.account_id);
            const name = text(a.display_name);
            if (id !== null && name !== null) this.names.set(id, name);
          }
          this.filledAt = this.now();
          return accounts;
        })
        .finally(() => {
          this.accountsInFlight = null;
        });
    }
    return this.accountsInFlight;
  }

  // Refills the names when a task names an unknown account and the last fill
  // is older than a minute. A failed fill only leaves the names as they are.
  async namesFor(tasks: unknown): Promise<void> {
    const missing = list(tasks).some((t) => {
      const id = text(t.account_id);
      return id !== null && !this.names.has(id);
    });
    if (!missing) return;
    if (this.accountsInFlight) {
      await this.accountsInFlight.catch(() => {});
      return;
    }
    // A failed fill counts as an attempt, so a core that keeps failing is
    // asked at most once a minute.
    const last = Math.max(this.filledAt, this.lastAttempt);
    if (this.now() - last <= ACCOUNT_NAMES_TTL_MS) return;
    this.lastAttempt = this.now();
    await this.fillAccountNames().catch(() => {});
  }
}
