import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { untilBeat } from "./beat";
import { sameJson } from "./sameJson";

export interface Polling<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  refresh: () => Promise<void>;
}

export interface PollingOptions {
  // The same interval while the document is hidden: for a source that keeps
  // only its newest entries, which a slower loop would miss.
  keepPaceWhileHidden?: boolean;
}

// Runs `fn` now and then on each beat of `intervalMs` (see untilBeat; four
// times slower while the document is hidden, unless asked otherwise). A run
// never starts before the previous one of the loop ended; a failure keeps
// the last data.
export function usePolling<T>(
  fn: () => Promise<T>,
  intervalMs: number,
  deps: readonly unknown[] = [],
  { keepPaceWhileHidden = false }: PollingOptions = {},
): Polling<T> {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  const mounted = useRef(false);
  const [state, setState] = useState<{ data: T | undefined; error: unknown; loading: boolean }>({
    data: undefined,
    error: null,
    loading: true,
  });

  // `isCurrent` lets a loop drop the result of a run that finished after the
  // loop was replaced (its interval or dependencies changed).
  const runOnce = useCallback(async (isCurrent: () => boolean) => {
    try {
      const data = await latest.current();
      // An answer equal to the last one keeps the state as it is, so an idle
      // page does not render (and its subtree re-render) on every poll.
      if (mounted.current && isCurrent())
        setState((s) =>
          s.error === null && !s.loading && sameJson(s.data, data) ? s : { data, error: null, loading: false },
        );
    } catch (error) {
      if (mounted.current && isCurrent())
        setState((s) => (s.error === error && !s.loading ? s : { data: s.data, error, loading: false }));
    }
  }, []);
  const refresh = useCallback(() => runOnce(() => true), [runOnce]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      await runOnce(() => !stopped);
      if (stopped) return;
      const every = document.visibilityState === "hidden" && !keepPaceWhileHidden ? intervalMs * 4 : intervalMs;
      timer = setTimeout(() => void run(), untilBeat(every));
    };
    void run();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
    // The caller's extra dependencies restart the loop; they are the point.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [intervalMs, keepPaceWhileHidden, runOnce, ...deps]);

  return { ...state, refresh };
}
