import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { sameJson } from "./sameJson";

const documentHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

// Calls `tick` every `intervalMs` while the document is shown; a hidden
// window shows nothing, so its timer stops, and showing it ticks at once
// before the timer starts again. Gives the function that ends it.
function tickWhileShown(tick: () => void, intervalMs: number): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const follow = () => {
    clearInterval(timer);
    timer = undefined;
    if (documentHidden()) return;
    tick();
    timer = setInterval(tick, intervalMs);
  };
  if (!documentHidden()) timer = setInterval(tick, intervalMs);
  document.addEventListener("visibilitychange", follow);
  return () => {
    document.removeEventListener("visibilitychange", follow);
    clearInterval(timer);
  };
}

// The current time in ms, re-read every `intervalMs` while the document is shown.
export function useNow(intervalMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    return tickWhileShown(() => setNow(Date.now()), intervalMs);
  }, [intervalMs]);
  return now;
}

// What `derive` makes of the current time, re-read every `intervalMs` while
// the document is shown; the component renders again only when that
// changes, so a clock whose text stays the same (no task counting down, the
// same day) costs no render. A null interval is for a caller whose value
// cannot change with time: no timer at all.
export function useClock<T>(derive: (now: number) => T, intervalMs: number | null = 1000): T {
  const value = derive(Date.now());
  const latest = useRef({ derive, value });
  useLayoutEffect(() => {
    latest.current = { derive, value };
  });
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (intervalMs === null) return;
    return tickWhileShown(() => {
      const { derive: d, value: shown } = latest.current;
      if (!sameJson(d(Date.now()), shown)) rerender();
    }, intervalMs);
  }, [intervalMs]);
  return value;
}
