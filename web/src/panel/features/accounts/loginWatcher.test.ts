import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../../../test/fakeBridge";
import { watchLogin, WATCH_LIMIT_MS } from "./loginWatcher";
import type { AccountItem, LoginOutcome } from "./records";

const ACCOUNT: AccountItem = {
  id: "a1",
  platform: "douyin",
  name: "官方号",
  state: "logging_in",
  other_device_name: null,
  checked_at: null,
};
const OK: LoginOutcome = { ok: true, code: null, message: null };

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

function watch(outcome: (id: string, after: number) => Promise<LoginOutcome | null>) {
  const asked = vi.fn(outcome);
  const onOutcome = vi.fn();
  const stop = watchLogin(ACCOUNT, 40, { outcome: asked, onOutcome });
  return { asked, onOutcome, stop };
}

describe("watchLogin", () => {
  it("asks every 2 s after the start's event id and ends at the first outcome", async () => {
    let answer: LoginOutcome | null = null;
    const { asked, onOutcome } = watch(async () => answer);
    await vi.advanceTimersByTimeAsync(1999);
    expect(asked).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toHaveBeenCalledWith("a1", 40);
    await vi.advanceTimersByTimeAsync(2000);
    expect(onOutcome).not.toHaveBeenCalled();
    answer = OK;
    await vi.advanceTimersByTimeAsync(2000);
    expect(onOutcome).toHaveBeenCalledExactlyOnceWith(OK, ACCOUNT);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(asked).toHaveBeenCalledTimes(3);
  });

  it("ignores failed questions", async () => {
    let fail = true;
    const { onOutcome } = watch(async () => {
      if (fail) throw new Error("unavailable");
      return OK;
    });
    await vi.advanceTimersByTimeAsync(4000);
    fail = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(onOutcome).toHaveBeenCalledTimes(1);
  });

  it("asks again while an answer is slow, and takes only the first outcome", async () => {
    const answers = [deferred<LoginOutcome | null>(), deferred<LoginOutcome | null>(), deferred<LoginOutcome | null>()];
    let n = 0;
    const { asked, onOutcome } = watch(() => answers[n++]!.promise);
    await vi.advanceTimersByTimeAsync(6000);
    expect(asked).toHaveBeenCalledTimes(3);
    const second = { ok: false, code: "qr_expired", message: "二维码过期了" };
    answers[1]!.resolve(second);
    answers[0]!.resolve(OK);
    answers[2]!.resolve(OK);
    await vi.advanceTimersByTimeAsync(0);
    expect(onOutcome).toHaveBeenCalledExactlyOnceWith(second, ACCOUNT);
  });

  it("ends silently after ten minutes without an outcome", async () => {
    const { asked, onOutcome } = watch(async () => null);
    await vi.advanceTimersByTimeAsync(WATCH_LIMIT_MS);
    const asks = asked.mock.calls.length;
    expect(asks).toBe(WATCH_LIMIT_MS / 2000);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked).toHaveBeenCalledTimes(asks);
    expect(onOutcome).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("drops an answer that comes after it was stopped (the page was left)", async () => {
    const answer = deferred<LoginOutcome | null>();
    const { onOutcome, stop } = watch(() => answer.promise);
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    answer.resolve(OK);
    await vi.advanceTimersByTimeAsync(0);
    expect(onOutcome).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});
