import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../../test/fakeBridge";
import { usePolling, type Polling, type PollingOptions } from "./usePolling";
import { ON_BEAT } from "../../test/time";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let hidden = false;
let seen: Array<Polling<number>> = [];

function Probe({
  fn,
  interval,
  dep,
  options,
}: {
  fn: () => Promise<number>;
  interval: number;
  dep?: unknown;
  options?: PollingOptions;
}) {
  seen.push(usePolling(fn, interval, [dep], options));
  return null;
}

function mount(fn: () => Promise<number>, interval = 1000, dep?: unknown, options?: PollingOptions) {
  root ??= createRoot(document.createElement("div"));
  act(() => root!.render(<Probe fn={fn} interval={interval} dep={dep} options={options} />));
}

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const last = () => seen.at(-1)!;

beforeEach(() => {
  vi.useFakeTimers({ now: ON_BEAT });
  hidden = false;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  seen = [];
  vi.useRealTimers();
});

describe("usePolling", () => {
  it("runs at once, then on the first beat after each run ends, never overlapping itself", async () => {
    const runs: Array<ReturnType<typeof deferred<number>>> = [];
    const fn = vi.fn(() => {
      const d = deferred<number>();
      runs.push(d);
      return d.promise;
    });
    mount(fn);
    expect(last().loading).toBe(true);
    await tick(10_000);
    expect(fn).toHaveBeenCalledTimes(1);
    runs[0]!.resolve(1);
    await tick();
    expect(last()).toMatchObject({ data: 1, error: null, loading: false });
    await tick(999);
    expect(fn).toHaveBeenCalledTimes(1);
    await tick(1);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it.each<[string, PollingOptions | undefined, number]>([
    ["runs on the beats of four times the interval while the document is hidden", undefined, 4000],
    ["keeps its pace while hidden when asked to", { keepPaceWhileHidden: true }, 2000],
  ])("%s", async (_, options, nextRun) => {
    const fn = vi.fn(async () => 1);
    mount(fn, 1000, undefined, options);
    await tick();
    hidden = true;
    // The run at 1000 was planned while the page was shown.
    await tick(1000);
    expect(fn).toHaveBeenCalledTimes(2);
    await tick(nextRun - 1000 - 1);
    expect(fn).toHaveBeenCalledTimes(2);
    await tick(1);
    expect(fn).toHaveBeenCalledTimes(3);
  });

  it.each<[string, number, number[]]>([
    ["joins the beats of a loop that started earlier", 300, [300, 1000, 2000, 3000]],
    ["skips a beat closer than half the interval", 700, [700, 2000, 3000]],
  ])("%s", async (_, startAt, runsAt) => {
    const times = (into: number[]) =>
      vi.fn(async () => {
        into.push(Date.now() - ON_BEAT);
        return 1;
      });
    const first: number[] = [];
    const second: number[] = [];
    mount(times(first));
    await tick(startAt);
    const other = createRoot(document.createElement("div"));
    act(() => other.render(<Probe fn={times(second)} interval={1000} />));
    await tick(3000 - startAt);
    act(() => other.unmount());
    expect(first).toEqual([0, 1000, 2000, 3000]);
    expect(second).toEqual(runsAt);
  });

  it("waits for the beat after a slow run, never starting it again at once", async () => {
    const starts: number[] = [];
    const gate = deferred<number>();
    const fn = vi.fn(() => {
      starts.push(Date.now() - ON_BEAT);
      return starts.length === 1 ? gate.promise : Promise.resolve(2);
    });
    mount(fn);
    await tick(1900);
    gate.resolve(1);
    await tick(1100);
    expect(starts).toEqual([0, 3000]);
  });

  it("keeps the last data on failure and clears the error on success", async () => {
    const answers: Array<() => Promise<number>> = [async () => 7, async () => Promise.reject("down"), async () => 8];
    mount(() => answers.shift()!());
    await tick();
    expect(last()).toMatchObject({ data: 7, error: null });
    await tick(1000);
    expect(last()).toMatchObject({ data: 7, error: "down", loading: false });
    await tick(1000);
    expect(last()).toMatchObject({ data: 8, error: null });
  });

  it("fails the first run into error with no data and loading done", async () => {
    mount(() => Promise.reject("down"));
    await tick();
    expect(last()).toMatchObject({ data: undefined, error: "down", loading: false });
  });

  it("refresh runs the latest function once, beside the loop, without moving its schedule", async () => {
    const a = vi.fn(async () => 1);
    const b = vi.fn(async () => 2);
    mount(a);
    await tick(400);
    const refresh = last().refresh;
    mount(b);
    expect(last().refresh).toBe(refresh);
    await act(() => refresh());
    expect(b).toHaveBeenCalledTimes(1);
    expect(last().data).toBe(2);
    await tick(599);
    expect(b).toHaveBeenCalledTimes(1);
    await tick(1);
    expect(b).toHaveBeenCalledTimes(2);
    expect(a).toHaveBeenCalledTimes(1);
  });

  it("restarts the loop when the interval or a dependency changes", async () => {
    const fn = vi.fn(async () => 1);
    mount(fn, 1000, "a");
    await tick(500);
    mount(fn, 1000, "b");
    await tick();
    expect(fn).toHaveBeenCalledTimes(2);
    await tick(499);
    expect(fn).toHaveBeenCalledTimes(2);
    await tick(1);
    expect(fn).toHaveBeenCalledTimes(3);
    mount(fn, 5000, "b");
    await tick();
    expect(fn).toHaveBeenCalledTimes(4);
    await tick(3999);
    expect(fn).toHaveBeenCalledTimes(4);
    await tick(1);
    expect(fn).toHaveBeenCalledTimes(5);
  });

  it("stops on unmount, also when a run is in flight", async () => {
    const gate = deferred<number>();
    const fn = vi.fn(() => gate.promise);
    mount(fn);
    act(() => root!.unmount());
    root = undefined;
    gate.resolve(1);
    await tick(10_000);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("renders again only when an answer differs from the last one", async () => {
    const answers = [
      { jobs: [{ id: "a", at: null }], n: 1 },
      { jobs: [{ id: "a", at: null }], n: 1 },
      { jobs: [{ id: "a", at: "x" }], n: 1 },
    ];
    // What the page under the polling component renders: it must not
    // render again for an answer that changed nothing.
    const renders: unknown[] = [];
    function Page({ data }: { data: unknown }) {
      renders.push(data);
      return null;
    }
    function ObjectProbe() {
      return <Page data={usePolling(async () => answers.shift() ?? answers[0], 1000).data} />;
    }
    root = createRoot(document.createElement("div"));
    act(() => root!.render(<ObjectProbe />));
    await tick();
    expect(renders[renders.length - 1]).toEqual({ jobs: [{ id: "a", at: null }], n: 1 });
    const count = renders.length;
    await tick(1000);
    expect(renders.length).toBe(count);
    await tick(1000);
    expect(renders.length).toBe(count + 1);
    expect(renders[renders.length - 1]).toEqual({ jobs: [{ id: "a", at: "x" }], n: 1 });
  });

  it("renders a recovery even when the answer equals the data kept from before the failure", async () => {
    const answers: Array<() => Promise<number>> = [async () => 7, async () => Promise.reject("down"), async () => 7];
    mount(() => answers.shift()!());
    await tick();
    await tick(1000);
    expect(last()).toMatchObject({ data: 7, error: "down" });
    await tick(1000);
    expect(last()).toMatchObject({ data: 7, error: null, loading: false });
  });
});
