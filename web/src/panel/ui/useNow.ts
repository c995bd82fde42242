import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { sameJson } from "./sameJson";

// The current time in ms, re-read every `intervalMs`.
export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}

// What `derive` makes of the current time, re-read every `intervalMs`; the
// component renders again only when that changes, so a clock whose text
// stays the same (no task counting down, the same day) costs no render.
// A null interval is for a caller whose value cannot change with time: no
// timer at all.
export function useClock<T>(derive: (now: number) => T, intervalMs: number | null = 1000): T {
  const value = derive(Date.now());
  const latest = useRef({ derive, value });
  useLayoutEffect(() => {
    latest.current = { derive, value };
  });
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (intervalMs === null) return;
    const timer = setInterval(() => {
      const { derive: d, value: shown } = latest.current;
      if (!sameJson(d(Date.now()), shown)) rerender();
    }, intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return value;
}
