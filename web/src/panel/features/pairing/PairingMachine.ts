// Drives pairing: polls the core's pairing state while the pairing screen is
// shown, starts a code when there is none, and backs off after failures.
import { CoreError } from "../../services/core";
import { errorBody } from "../../services/errors";
import { timeMs } from "../../services/json";
import { untilBeat } from "../../ui/beat";
import { normalizeCode, type PairingInfo } from "./records";

export type PairingErrorReason = "network" | "unavailable" | "failed" | "update";

export type PairingState =
  | { kind: "loading" }
  | { kind: "waiting"; code: string; url: string | null; expiresAt: number | null }
  | { kind: "approved" }
  | { kind: "denied"; message: string }
  | { kind: "expired"; message: string }
  | { kind: "error"; reason: PairingErrorReason; retryAt: number | null; retrying: boolean };

export interface PairingDeps {
  get: () => Promise<PairingInfo>;
  start: (renew: boolean) => Promise<PairingInfo>;
  now?: () => number;
  pollMs?: number;
}

export const POLL_MS = 2000;
export const AUTO_START_SPACING_MS = 30_000;
export const RETRY_DELAYS_MS = [30_000, 60_000, 120_000, 240_000, 300_000];
const MAX_RETRY_MS = 300_000;

export const EXPIRED_MESSAGE = "配对码已过期，换一个新的再试。";
export const DENIED_MESSAGE = "控制台里拒绝了这次连接。如果是误点，可以重新开始。";

// "ABCD-1234" for an eight-character code; any other length unchanged.
export function formatPairingCode(code: string): string {
  const clean = normalizeCode(code);
  return clean.length === 8 ? `${clean.slice(0, 4)}-${clean.slice(4)}` : clean;
}

export function classifyPairingError(failure: unknown): { reason: PairingErrorReason; retryAfter?: number } {
  if (!(failure instanceof CoreError) || failure.detail.kind !== "status") return { reason: "network" };
  const body = errorBody(failure.detail.body);
  const code = body?.code;
  const retryAfter = typeof body?.retry_after === "number" ? body.retry_after : undefined;
  if (code === "pairing_unavailable") return { reason: "unavailable", retryAfter };
  if (code === "update_required" || failure.detail.code === 426) return { reason: "update" };
  if (code === "pairing_failed") return { reason: "failed", retryAfter };
  return { reason: "network", retryAfter };
}

// The back-off for the n-th failure in a row, raised to the core's
// retry-after (seconds) and capped at five minutes.
export function retryDelay(failures: number, retryAfterSeconds?: number): number {
  const index = Math.min(Math.max(failures, 1), RETRY_DELAYS_MS.length) - 1;
  let delay = RETRY_DELAYS_MS[index] ?? MAX_RETRY_MS;
  if (retryAfterSeconds !== undefined && Number.isFinite(retryAfterSeconds)) {
    delay = Math.max(delay, retryAfterSeconds * 1000);
  }
  return Math.min(delay, MAX_RETRY_MS);
}

export class PairingMachine {
  private readonly deps: PairingDeps;
  private state: PairingState = { kind: "loading" };
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inflight = false;
  private active = false;
  private failures = 0;
  private lastAutoStart = -Infinity;
  // Counts start requests, so a poll can tell that one began while it waited.
  private starts = 0;
  private readonly now: () => number;
  private readonly pollMs: number;

  constructor(deps: PairingDeps) {
    this.deps = deps;
    this.now = deps.now ?? Date.now;
    this.pollMs = deps.pollMs ?? POLL_MS;
  }

  getState = (): PairingState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  resume(): void {
    if (this.active) return;
    this.active = true;
    if (this.state.kind === "approved") this.set({ kind: "loading" });
    const s = this.state;
    if (s.kind === "error" && !s.retrying) {
      if (s.retryAt !== null) this.schedule(Math.max(0, s.retryAt - this.now()), () => void this.request(false, false));
      return;
    }
    void this.sync();
  }

  pause(): void {
    this.active = false;
    this.clearTimer();
  }

  retry(): Promise<void> {
    return this.request(false, true);
  }

  renew(): Promise<void> {
    return this.request(true, true);
  }

  private set(state: PairingState): void {
    this.state = state;
    for (const listener of [...this.listeners]) listener();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(delay: number, action: () => void): void {
    this.clearTimer();
    if (!this.active) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.active) action();
    }, delay);
  }

  private async sync(): Promise<void> {
    if (this.inflight) return;
    const starts = this.starts;
    let info: PairingInfo;
    try {
      info = await this.deps.get();
    } catch {
      if (this.starts === starts) this.schedule(untilBeat(this.pollMs, this.now()), () => void this.sync());
      return;
    }
    if (this.starts === starts) this.reconcile(info);
  }

  private reconcile(info: PairingInfo): void {
    switch (info.state) {
      case "waiting":
        if (info.user_code) return this.showCode(info, info.user_code);
        break;
      case "approved":
        this.clearTimer();
        return this.set({ kind: "approved" });
      case "denied":
        this.clearTimer();
        return this.set({ kind: "denied", message: info.message || DENIED_MESSAGE });
      case "expired":
        this.clearTimer();
        return this.set({ kind: "expired", message: EXPIRED_MESSAGE });
      case "error":
        if (info.error_code === "update_required") {
          this.clearTimer();
          return this.set({ kind: "error", reason: "update", retryAt: null, retrying: false });
        }
        break;
    }
    // Idle, another error, or a waiting state without a code: get a new code,
    // unless the user has to decide first.
    const kind = this.state.kind;
    if (kind !== "error" && kind !== "denied" && kind !== "expired") this.autoStart();
  }

  private showCode(info: PairingInfo, userCode: string): void {
    const code = formatPairingCode(userCode);
    const cur = this.state;
    const same = cur.kind === "waiting" && cur.code === code;
    const expiresAt = timeMs(info.expires_at) ?? (same ? cur.expiresAt : null);
    if (expiresAt !== null && expiresAt <= this.now()) {
      this.clearTimer();
      this.set({ kind: "expired", message: EXPIRED_MESSAGE });
      return;
    }
    const url = info.verification_uri ?? (same ? cur.url : null);
    if (!(same && cur.url === url && cur.expiresAt === expiresAt)) this.set({ kind: "waiting", code, url, expiresAt });
    this.failures = 0;
    this.schedule(untilBeat(this.pollMs, this.now()), () => void this.sync());
  }

  // Automatic starts keep 30 s apart.
  private autoStart(): void {
    const wait = this.lastAutoStart + AUTO_START_SPACING_MS - this.now();
    if (wait > 0) {
      if (this.state.kind !== "loading") this.set({ kind: "loading" });
      this.schedule(wait, () => void this.request(false, false));
    } else {
      void this.request(false, false);
    }
  }

  private async request(renew: boolean, manual: boolean): Promise<void> {
    if (this.inflight || (!manual && !this.active)) return;
    this.inflight = true;
    this.starts += 1;
    this.clearTimer();
    if (!manual) this.lastAutoStart = this.now();

    const s = this.state;
    if (s.kind === "error") this.set({ ...s, retrying: true });
    else if (!(s.kind === "waiting" && !renew)) this.set({ kind: "loading" });

    let info: PairingInfo;
    try {
      info = await this.deps.start(renew);
    } catch (failure) {
      this.inflight = false;
      const { reason, retryAfter } = classifyPairingError(failure);
      this.failures += 1;
      if (reason === "update") {
        this.set({ kind: "error", reason, retryAt: null, retrying: false });
        return;
      }
      const delay = retryDelay(this.failures, retryAfter);
      this.set({ kind: "error", reason, retryAt: this.now() + delay, retrying: false });
      this.schedule(delay, () => void this.request(false, false));
      return;
    }
    this.inflight = false;
    this.failures = 0;
    // A start that succeeds leaves the error behind; otherwise an answer
    // without a code would keep the retry spinner up with nothing scheduled.
    if (this.state.kind === "error") this.set({ kind: "loading" });
    this.reconcile(info);
  }
}
