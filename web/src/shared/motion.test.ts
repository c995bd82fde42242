import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { governMotion, type EndlessCandidate, type MotionEnv } from "./motion";

// The engine lists an animation while it runs or is paused; a cancelled one
// is idle and gone from the list until it plays again.
class FakeAnimation implements EndlessCandidate {
  playState = "running";
  readonly target = { isConnected: true };
  readonly effect: EndlessCandidate["effect"];
  constructor(
    iterations: number,
    private readonly listed: FakeAnimation[],
  ) {
    this.effect = { getTiming: () => ({ iterations }), target: this.target };
  }
  play() {
    if (this.playState === "idle") this.listed.push(this);
    this.playState = "running";
  }
  cancel() {
    this.playState = "idle";
    this.listed.splice(this.listed.indexOf(this), 1);
  }
}

// A page with a list of animations, its visibility, focus events and the
// reduced-motion preference, on Vitest's fake clock.
function page({ reduced = false } = {}) {
  const animations: FakeAnimation[] = [];
  const docListeners = new Map<string, Set<() => void>>();
  const winListeners = new Map<string, Set<() => void>>();
  const reducedListeners = new Set<() => void>();
  const add = (map: Map<string, Set<() => void>>) => (type: string, fn: () => void) => {
    if (!map.has(type)) map.set(type, new Set());
    map.get(type)!.add(fn);
  };
  const remove = (map: Map<string, Set<() => void>>) => (type: string, fn: () => void) => map.get(type)?.delete(fn);
  const fire = (map: Map<string, Set<() => void>>, type: string) => map.get(type)?.forEach((fn) => fn());
  const state = { visibility: "visible", reduced };
  const env: MotionEnv = {
    document: {
      get visibilityState() {
        return state.visibility;
      },
      getAnimations: () => animations,
      addEventListener: add(docListeners),
      removeEventListener: remove(docListeners),
    },
    window: {
      addEventListener: add(winListeners),
      removeEventListener: remove(winListeners),
      matchMedia: () => ({
        get matches() {
          return state.reduced;
        },
        addEventListener: (_: string, fn: () => void) => reducedListeners.add(fn),
        removeEventListener: (_: string, fn: () => void) => reducedListeners.delete(fn),
      }),
    },
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return {
    env,
    // A CSS animation starting: the engine lists it, then sends animationstart.
    start(iterations = Infinity) {
      const a = new FakeAnimation(iterations, animations);
      animations.push(a);
      fire(docListeners, "animationstart");
      return a;
    },
    setVisible(visible: boolean) {
      state.visibility = visible ? "visible" : "hidden";
      fire(docListeners, "visibilitychange");
    },
    focus: () => fire(winListeners, "focus"),
    blur: () => fire(winListeners, "blur"),
    click: () => fire(docListeners, "pointerdown"),
    setReduced(on: boolean) {
      state.reduced = on;
      reducedListeners.forEach((fn) => fn());
    },
    listeners: () =>
      [...docListeners.values(), ...winListeners.values()].reduce((n, set) => n + set.size, 0) + reducedListeners.size,
  };
}

const RUN = 6000;
const after = (ms: number) => vi.advanceTimersByTime(ms);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("governMotion", () => {
  it("lets an endless animation run for the run time, then cancels it and keeps no timer", () => {
    const p = page();
    const spinner = p.start();
    const stop = governMotion(p.env, RUN);
    after(RUN - 1);
    expect(spinner.playState).toBe("running");
    after(1);
    expect(spinner.playState).toBe("idle");
    expect(vi.getTimerCount()).toBe(0);
    stop();
  });

  it("leaves finite animations alone", () => {
    const p = page();
    const fade = p.start(1);
    governMotion(p.env, RUN);
    p.blur();
    after(RUN * 2);
    expect(fade.playState).toBe("running");
  });

  it("gives an animation that starts later its own run time", () => {
    const p = page();
    governMotion(p.env, RUN);
    after(10_000);
    const late = p.start();
    after(RUN - 1);
    expect(late.playState).toBe("running");
    after(1);
    expect(late.playState).toBe("idle");
  });

  it("rests at once while unfocused or hidden, and runs again for the run time on return", () => {
    const p = page();
    const spinner = p.start();
    governMotion(p.env, RUN);
    p.blur();
    expect(spinner.playState).toBe("idle");
    after(RUN * 3);
    p.focus();
    expect(spinner.playState).toBe("running");
    p.setVisible(false);
    expect(spinner.playState).toBe("idle");
    after(1000);
    p.setVisible(true);
    expect(spinner.playState).toBe("running");
    after(RUN);
    expect(spinner.playState).toBe("idle");
  });

  it("wakes rested animations when the user clicks", () => {
    const p = page();
    const pulse = p.start();
    governMotion(p.env, RUN);
    after(RUN * 2);
    expect(pulse.playState).toBe("idle");
    p.click();
    expect(pulse.playState).toBe("running");
    after(RUN);
    expect(pulse.playState).toBe("idle");
  });

  it("does not wake an animation whose element has left the page", () => {
    const p = page();
    const pulse = p.start();
    governMotion(p.env, RUN);
    after(RUN);
    expect(pulse.playState).toBe("idle");
    pulse.target.isConnected = false;
    p.click();
    expect(pulse.playState).toBe("idle");
  });

  it("runs nothing endless while reduced motion is asked for", () => {
    const p = page({ reduced: true });
    const spinner = p.start();
    governMotion(p.env, RUN);
    expect(spinner.playState).toBe("idle");
    p.click();
    expect(spinner.playState).toBe("idle");
    p.setReduced(false);
    p.click();
    expect(spinner.playState).toBe("running");
  });

  it("stops listening when stopped", () => {
    const p = page();
    p.start();
    const stop = governMotion(p.env, RUN);
    expect(p.listeners()).toBeGreaterThan(0);
    stop();
    expect(p.listeners()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does nothing where the engine cannot list animations", () => {
    const p = page();
    delete (p.env.document as { getAnimations?: unknown }).getAnimations;
    governMotion(p.env, RUN)();
    expect(p.listeners()).toBe(0);
  });
});
