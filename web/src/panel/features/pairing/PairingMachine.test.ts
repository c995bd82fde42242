import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../../../test/fakeBridge";
import { CoreError } from "../../services/core";
import type { PairingInfo } from "./records";
import {
  classifyPairingError,
  formatPairingCode,
  PairingMachine,
  retryDelay,
  type PairingState,
} from "./PairingMachine";

const T0 = Date.parse("2025-03-10T08:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();

function info(state: PairingInfo["state"], extra: Partial<PairingInfo> = {}): PairingInfo {
  return { state, user_code: null, verification_uri: null, expires_at: null, message: null, error_code: null, ...extra };
}

const code = (user_code: string, minutes = 10) =>
  info("waiting", { user_code, verification_uri: "https://quillmarsh.com/pair", expires_at: iso(Date.now() + minutes * 60_000) });

const network = () => new CoreError({ kind: "unavailable" });
const status = (code: number, error?: Record<string, unknown>) =>
  new CoreError({ kind: "status", code, body: error ? { error } : null });

// A machine whose core answers come from queues; an empty queue repeats its last answer.
function setup() {
  const polls: Array<() => Promise<PairingInfo>> = [];
  const starts: Array<() => Promise<PairingInfo>> = [];
  let lastPoll: () => Promise<PairingInfo> = async () => info("idle");
  let lastStart: () => Promise<PairingInfo> = async () => code("abcd1234");
  const get = vi.fn(() => (lastPoll = polls.shift() ?? lastPoll)());
  const start = vi.fn((_renew: boolean) => (lastStart = starts.shift() ?? lastStart)());
  const m = new PairingMachine({ get, start });
  const seen: PairingState[] = [];
  m.subscribe(() => seen.push(m.getState()));
  return {
    m,
    get,
    start,
    seen,
    poll: (...answers: Array<() => Promise<PairingInfo>>) => polls.push(...answers),
    starting: (...answers: Array<() => Promise<PairingInfo>>) => starts.push(...answers),
  };
}

const ok = (value: PairingInfo) => async () => value;
const fail = (err: unknown) => async () => {
  throw err;
};
const flush = () => vi.advanceTimersByTimeAsync(0);
const after = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("formatPairingCode", () => {
  it.each([
    ["abcd1234", "ABCD-1234"],
    ["ab-cd-12-34", "ABCD-1234"],
    [" ABCD 1234 ", "ABCD-1234"],
    ["abc123", "ABC123"],
    ["abcd12345", "ABCD12345"],
    ["", ""],
  ])("%j is shown as %j", (raw, shown) => {
    expect(formatPairingCode(raw)).toBe(shown);
  });
});

describe("classifyPairingError", () => {
  it.each([
    ["pairing_unavailable", status(503, { code: "pairing_unavailable", retry_after: 120 }), { reason: "unavailable", retryAfter: 120 }],
    ["pairing_failed", status(502, { code: "pairing_failed" }), { reason: "failed", retryAfter: undefined }],
    ["update_required", status(400, { code: "update_required", retry_after: 5 }), { reason: "update" }],
    ["HTTP 426", status(426), { reason: "update" }],
    ["another code", status(429, { code: "rate_limited", retry_after: 90 }), { reason: "network", retryAfter: 90 }],
    ["a retry-after that is not a number", status(429, { code: "x", retry_after: "90" }), { reason: "network", retryAfter: undefined }],
    ["an unavailable core", network(), { reason: "network" }],
    ["anything else", new Error("boom"), { reason: "network" }],
  ])("%s", (_, failure, result) => {
    expect(classifyPairingError(failure)).toEqual(result);
  });
});

describe("retryDelay", () => {
  it.each([
    [0, undefined, 30_000],
    [1, undefined, 30_000],
    [2, undefined, 60_000],
    [3, undefined, 120_000],
    [4, undefined, 240_000],
    [5, undefined, 300_000],
    [9, undefined, 300_000],
    [1, 90, 90_000],
    [1, 10, 30_000],
    [3, 90, 120_000],
    [1, 1000, 300_000],
  ])("failure %i with retry-after %j waits %i ms", (failures, retryAfter, ms) => {
    expect(retryDelay(failures, retryAfter)).toBe(ms);
  });
});

describe("PairingMachine", () => {
  it("starts a code at once when the core is idle, shows it and polls every 2 s", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    expect(t.start).toHaveBeenCalledTimes(1);
    expect(t.start).toHaveBeenCalledWith(false);
    expect(t.m.getState()).toEqual({ kind: "waiting", code: "ABCD-1234", url: "https://quillmarsh.com/pair", expiresAt: T0 + 600_000 });

    t.poll(ok(info("waiting", { user_code: "ABCD1234" })));
    await after(2000);
    expect(t.get).toHaveBeenCalledTimes(2);
    // Same code without link or expiry in the poll: the shown ones stay, and nothing is re-announced.
    expect(t.m.getState()).toMatchObject({ code: "ABCD-1234", url: "https://quillmarsh.com/pair", expiresAt: T0 + 600_000 });
    expect(t.seen.filter((s) => s.kind === "waiting")).toHaveLength(1);
    await after(2000);
    expect(t.get).toHaveBeenCalledTimes(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("backs off 30, 60, 120, 240 and then 300 s after network failures", async () => {
    const t = setup();
    t.starting(fail(network()));
    t.m.resume();
    await flush();
    expect(t.m.getState()).toEqual({ kind: "error", reason: "network", retryAt: T0 + 30_000, retrying: false });

    let calls = 1;
    for (const wait of [30_000, 60_000, 120_000, 240_000, 300_000, 300_000]) {
      await after(wait - 1);
      expect(t.start).toHaveBeenCalledTimes(calls);
      await after(1);
      expect(t.start).toHaveBeenCalledTimes(++calls);
      expect(vi.getTimerCount()).toBe(1);
    }
  });

  it.each([
    [90, 90_000],
    [1000, 300_000],
  ])("honours a retry-after of %i s on the first failure by waiting %i ms", async (retryAfter, wait) => {
    const t = setup();
    t.starting(fail(status(503, { code: "pairing_unavailable", retry_after: retryAfter })));
    t.m.resume();
    await flush();
    expect(t.m.getState()).toEqual({ kind: "error", reason: "unavailable", retryAt: T0 + wait, retrying: false });
    await after(wait - 1);
    expect(t.start).toHaveBeenCalledTimes(1);
    await after(1);
    expect(t.start).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a start answered with 426", (t: ReturnType<typeof setup>) => t.starting(fail(status(426)))],
    ["a start refused with update_required", (t: ReturnType<typeof setup>) => t.starting(fail(status(400, { code: "update_required" })))],
    ["a poll in error with update_required", (t: ReturnType<typeof setup>) => t.poll(ok(info("error", { error_code: "update_required" })))],
  ])("shows the update panel without a timer after %s", async (_, arrange) => {
    const t = setup();
    arrange(t);
    t.m.resume();
    await flush();
    expect(t.m.getState()).toEqual({ kind: "error", reason: "update", retryAt: null, retrying: false });
    expect(vi.getTimerCount()).toBe(0);
    await after(600_000);
    expect(t.m.getState()).toMatchObject({ reason: "update" });
  });

  it("restarts a code on a poll in error with another code, keeping automatic starts 30 s apart", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    expect(t.start).toHaveBeenCalledTimes(1);

    t.poll(ok(info("error", { error_code: "cloud_down" })));
    await after(2000);
    expect(t.m.getState()).toEqual({ kind: "loading" });
    expect(t.start).toHaveBeenCalledTimes(1);
    await after(27_999);
    expect(t.start).toHaveBeenCalledTimes(1);
    await after(1);
    expect(t.start).toHaveBeenCalledTimes(2);
    expect(t.m.getState()).toMatchObject({ kind: "waiting", code: "ABCD-1234" });
  });

  it("starts a code when the core reports waiting without one", async () => {
    const t = setup();
    t.poll(ok(info("waiting")));
    t.m.resume();
    await flush();
    expect(t.start).toHaveBeenCalledTimes(1);
  });

  it("turns expired when a polled code has run out, and renew starts a new code at once", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    t.poll(ok(info("waiting", { user_code: "ABCD1234", expires_at: iso(T0 + 1000) })));
    await after(2000);
    expect(t.m.getState()).toEqual({ kind: "expired", message: "配对码已过期，换一个新的再试。" });
    expect(vi.getTimerCount()).toBe(0);

    // The automatic start was 2 s ago; a renewal does not wait for the spacing.
    t.starting(ok(code("efgh5678")));
    await t.m.renew();
    expect(t.start).toHaveBeenLastCalledWith(true);
    expect(t.m.getState()).toMatchObject({ kind: "waiting", code: "EFGH-5678" });
  });

  it.each([
    ["denied with the console's message", info("denied", { message: "管理员拒绝了" }), { kind: "denied", message: "管理员拒绝了" }],
    ["denied without message", info("denied"), { kind: "denied", message: "控制台里拒绝了这次连接。如果是误点，可以重新开始。" }],
    ["expired", info("expired"), { kind: "expired", message: "配对码已过期，换一个新的再试。" }],
  ])("waits for the user once %s", async (_, answer, state) => {
    const t = setup();
    t.m.resume();
    await flush();
    t.poll(ok(answer), ok(info("idle")));
    await after(2000);
    expect(t.m.getState()).toEqual(state);
    expect(vi.getTimerCount()).toBe(0);
    // Shown again later, the core is idle: still no code of its own accord.
    t.m.pause();
    await after(60_000);
    t.m.resume();
    await flush();
    expect(t.m.getState()).toEqual(state);
    expect(t.start).toHaveBeenCalledTimes(1);
  });

  it("runs one start request at a time, keeping a shown code on screen unless renewing", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    const gate = deferred<PairingInfo>();
    t.starting(() => gate.promise);
    void t.m.retry();
    expect(t.m.getState()).toMatchObject({ kind: "waiting" });
    void t.m.retry();
    void t.m.renew();
    await after(10_000);
    expect(t.start).toHaveBeenCalledTimes(2);
    // No poll while the start is in flight.
    expect(t.get).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
    gate.resolve(code("efgh5678"));
    await flush();
    expect(t.m.getState()).toMatchObject({ kind: "waiting", code: "EFGH-5678" });
    expect(vi.getTimerCount()).toBe(1);
  });

  it("shows retrying on the error panel while a manual retry runs, and replaces the pending retry", async () => {
    const t = setup();
    t.starting(fail(network()));
    t.m.resume();
    await flush();
    const gate = deferred<PairingInfo>();
    t.starting(() => gate.promise);
    void t.m.retry();
    expect(t.m.getState()).toEqual({ kind: "error", reason: "network", retryAt: T0 + 30_000, retrying: true });
    expect(vi.getTimerCount()).toBe(0);
    gate.reject(network());
    await flush();
    // The second failure in a row.
    expect(t.m.getState()).toEqual({ kind: "error", reason: "network", retryAt: T0 + 60_000, retrying: false });
  });

  it("leaves the error behind when a retry succeeds without a code", async () => {
    const t = setup();
    t.starting(fail(network()));
    t.m.resume();
    await flush();
    t.starting(ok(info("waiting")));
    await t.m.retry();
    await flush();
    // Not stuck on a retry spinner: a new automatic start is scheduled.
    expect(t.m.getState()).toEqual({ kind: "loading" });
    expect(vi.getTimerCount()).toBe(1);
  });

  it("ignores a poll answer that arrives after a start began", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    const slowPoll = deferred<PairingInfo>();
    t.poll(() => slowPoll.promise);
    await after(2000);
    expect(t.get).toHaveBeenCalledTimes(2);
    t.starting(ok(code("efgh5678")));
    await t.m.renew();
    slowPoll.resolve(info("expired"));
    await flush();
    expect(t.m.getState()).toMatchObject({ kind: "waiting", code: "EFGH-5678" });
  });

  it("retries a failed poll after 2 s without changing what is shown", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    const shown = t.m.getState();
    t.poll(fail(network()), fail(network()), ok(info("waiting", { user_code: "ABCD1234" })));
    await after(2000);
    await after(2000);
    expect(t.m.getState()).toBe(shown);
    expect(t.get).toHaveBeenCalledTimes(3);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("starts no timer while paused and retries a failure that happened meanwhile at its time", async () => {
    const t = setup();
    const gate = deferred<PairingInfo>();
    t.starting(() => gate.promise);
    t.m.resume();
    await flush();
    t.m.pause();
    gate.reject(network());
    await flush();
    expect(t.m.getState()).toEqual({ kind: "error", reason: "network", retryAt: T0 + 30_000, retrying: false });
    expect(vi.getTimerCount()).toBe(0);

    await after(10_000);
    t.m.resume();
    expect(vi.getTimerCount()).toBe(1);
    await after(19_999);
    expect(t.start).toHaveBeenCalledTimes(1);
    await after(1);
    expect(t.start).toHaveBeenCalledTimes(2);
  });

  it("stops polling when paused, polls again on resume, then on the beats of 2 s", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    t.m.pause();
    expect(vi.getTimerCount()).toBe(0);
    await after(60_700);
    expect(t.get).toHaveBeenCalledTimes(1);
    t.poll(ok(info("waiting", { user_code: "ABCD1234" })));
    t.m.resume();
    t.m.resume();
    await flush();
    expect(t.get).toHaveBeenCalledTimes(2);
    // Resumed 700 ms past a beat: the next poll is on the beat, with the page's others.
    await after(1299);
    expect(t.get).toHaveBeenCalledTimes(2);
    await after(1);
    expect(t.get).toHaveBeenCalledTimes(3);
  });

  it("starts over from loading when shown again after an approval", async () => {
    const t = setup();
    t.m.resume();
    await flush();
    t.poll(ok(info("approved")));
    await after(2000);
    expect(t.m.getState()).toEqual({ kind: "approved" });
    expect(vi.getTimerCount()).toBe(0);

    t.m.pause();
    const gate = deferred<PairingInfo>();
    t.poll(() => gate.promise);
    t.m.resume();
    expect(t.m.getState()).toEqual({ kind: "loading" });
    gate.resolve(info("idle"));
    await flush();
    // The last automatic start was only 2 s ago, so this one waits out the spacing.
    expect(t.start).toHaveBeenCalledTimes(1);
    await after(28_000);
    expect(t.start).toHaveBeenCalledTimes(2);
  });
});
