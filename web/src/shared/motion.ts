// Endless animations (spinners, pulses) are the one thing that keeps an idle
// page repainting, and in software rendering each frame costs real CPU. So
// each one runs for a few seconds after it starts or after the user comes
// back to the window (shown, focused, clicked, typed), then rests; it rests
// at once while the window is hidden or unfocused, and never runs when the
// system asks for reduced motion. Finite animations are left alone.
// Resting cancels the animation rather than pausing it: a paused one keeps
// its compositing layer, which every later frame of the page still pays for
// (a ticking countdown beside a paused pulse); waking plays it again.

export const MOTION_RUN_MS = 6000;

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

// The parts of Animation the governor drives.
export interface EndlessCandidate {
  readonly playState: string;
  readonly effect: { getTiming(): { iterations?: number }; readonly target?: { readonly isConnected: boolean } | null } | null;
  play(): void;
  cancel(): void;
}

export interface MotionEnv {
  document: {
    readonly visibilityState: string;
    getAnimations?(): EndlessCandidate[];
    addEventListener(type: string, listener: () => void, capture?: boolean): void;
    removeEventListener(type: string, listener: () => void, capture?: boolean): void;
  };
  window: {
    addEventListener(type: string, listener: () => void): void;
    removeEventListener(type: string, listener: () => void): void;
    matchMedia?(query: string): {
      readonly matches: boolean;
      addEventListener(type: string, listener: () => void): void;
      removeEventListener(type: string, listener: () => void): void;
    };
  };
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

function browserEnv(): MotionEnv {
  return {
    document: document as unknown as MotionEnv["document"],
    window,
    now: () => performance.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
  };
}

const isEndless = (a: EndlessCandidate) => a.effect?.getTiming().iterations === Infinity;

// Starts governing the page's endless animations; gives the function that stops.
export function governMotion(env: MotionEnv = browserEnv(), runMs: number = MOTION_RUN_MS): () => void {
  const { document: doc, window: win } = env;
  // Engines without the Web Animations API rely on the style sheet alone.
  if (typeof doc.getAnimations !== "function") return () => {};

  const reduced = win.matchMedia?.(REDUCED_MOTION);
  const firstSeen = new WeakMap<EndlessCandidate, number>();
  // Cancelled ones are no longer listed by the engine; kept to be woken.
  const rested = new Set<EndlessCandidate>();
  let wokeAt = env.now();
  // A window that never reported a blur counts as focused: some engines
  // start unfocused without telling, and the run time bounds the cost.
  let focused = true;
  let timer: unknown = null;
  const allowed = () => focused && doc.visibilityState === "visible" && !(reduced?.matches ?? false);
  const gone = (a: EndlessCandidate) => a.effect?.target?.isConnected === false;

  const update = () => {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
    const now = env.now();
    const running = allowed();
    // What left the page is never woken.
    for (const a of rested) if (gone(a)) rested.delete(a);
    let next = Infinity;
    for (const a of doc.getAnimations!()) {
      if (!isEndless(a)) continue;
      let seen = firstSeen.get(a);
      if (seen === undefined) firstSeen.set(a, (seen = now));
      const until = Math.max(seen, wokeAt) + runMs;
      if (running && now < until) {
        if (a.playState === "paused") a.play();
        next = Math.min(next, until);
      } else {
        a.cancel();
        rested.add(a);
      }
    }
    if (next !== Infinity) timer = env.setTimeout(update, next - now);
  };

  const wake = () => {
    wokeAt = env.now();
    if (allowed()) {
      for (const a of rested) if (!gone(a)) a.play();
      rested.clear();
    }
    update();
  };
  const onFocus = () => {
    focused = true;
    wake();
  };
  const onBlur = () => {
    focused = false;
    update();
  };
  const onVisibility = () => (doc.visibilityState === "visible" ? wake() : update());

  const docEvents: Array<[string, () => void]> = [
    ["visibilitychange", onVisibility],
    ["pointerdown", wake],
    ["keydown", wake],
    // A spinner that appears later gets its own few seconds.
    ["animationstart", update],
  ];
  for (const [type, fn] of docEvents) doc.addEventListener(type, fn, true);
  win.addEventListener("focus", onFocus);
  win.addEventListener("blur", onBlur);
  reduced?.addEventListener("change", update);
  update();

  return () => {
    for (const [type, fn] of docEvents) doc.removeEventListener(type, fn, true);
    win.removeEventListener("focus", onFocus);
    win.removeEventListener("blur", onBlur);
    reduced?.removeEventListener("change", update);
    if (timer !== null) env.clearTimeout(timer);
  };
}
