import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useClock } from "./useNow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let shown: unknown[] = [];

function Probe({ derive, intervalMs }: { derive: (now: number) => unknown; intervalMs: number | null }) {
  shown.push(useClock(derive, intervalMs));
  return null;
}

function mount(derive: (now: number) => unknown, intervalMs: number | null = 1000) {
  root ??= createRoot(document.createElement("div"));
  act(() => root!.render(<Probe derive={derive} intervalMs={intervalMs} />));
}

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 1, 12, 0, 0));
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  shown = [];
  vi.useRealTimers();
});

describe("useClock", () => {
  it("renders once per change of the derived value, not per tick", async () => {
    const start = Date.now();
    // Whole ten-second steps: one change in ten ticks.
    mount((now) => Math.floor((now - start) / 10_000));
    expect(shown).toEqual([0]);
    await tick(9000);
    expect(shown).toEqual([0]);
    await tick(1000);
    expect(shown).toEqual([0, 1]);
  });

  it("compares derived records by content and takes new props at once", async () => {
    mount(() => ({ done: 1, failed: 0 }));
    await tick(5000);
    expect(shown).toHaveLength(1);
    mount(() => ({ done: 2, failed: 0 }));
    expect(shown[shown.length - 1]).toEqual({ done: 2, failed: 0 });
    const count = shown.length;
    await tick(5000);
    expect(shown).toHaveLength(count);
  });

  it("counts down every second and stops ticking when unmounted", async () => {
    const deadline = Date.now() + 3000;
    mount((now) => Math.max(0, Math.ceil((deadline - now) / 1000)));
    for (let i = 0; i < 5; i++) await tick(1000);
    expect(shown).toEqual([3, 2, 1, 0]);
    act(() => root!.unmount());
    root = undefined;
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps no timer without an interval and starts one when given an interval", async () => {
    const start = Date.now();
    const seconds = (now: number) => Math.floor((now - start) / 1000);
    mount(seconds, null);
    expect(vi.getTimerCount()).toBe(0);
    await tick(3000);
    expect(shown).toEqual([0]);
    mount(seconds, 1000);
    expect(vi.getTimerCount()).toBe(1);
    expect(shown[shown.length - 1]).toBe(3);
    await tick(1000);
    expect(shown[shown.length - 1]).toBe(4);
    mount(seconds, null);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("useClock in a hidden window", () => {
  let hidden = false;
  beforeEach(() => {
    hidden = false;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  });
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });
  const setHidden = (value: boolean) =>
    act(() => {
      hidden = value;
      document.dispatchEvent(new Event("visibilitychange"));
    });

  it("keeps no timer while hidden and shows the current value as soon as it is shown again", async () => {
    const start = Date.now();
    mount((now) => Math.floor((now - start) / 1000));
    await tick(1000);
    expect(shown).toEqual([0, 1]);
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    await tick(5000);
    expect(shown).toEqual([0, 1]);
    setHidden(false);
    expect(shown).toEqual([0, 1, 6]);
    expect(vi.getTimerCount()).toBe(1);
    await tick(1000);
    expect(shown).toEqual([0, 1, 6, 7]);
  });

  it("starts without a timer in a hidden window", async () => {
    hidden = true;
    mount(() => Date.now());
    expect(vi.getTimerCount()).toBe(0);
    setHidden(false);
    expect(vi.getTimerCount()).toBe(1);
  });
});
