// Polls that share an interval run on the same beats of the clock, so they
// wake the page, the host and the core once per beat together rather than
// each at its own moment: at rest, the waking costs more than the work.
export function untilBeat(intervalMs: number, now: number = Date.now()): number {
  if (!(intervalMs > 0)) return 0;
  const wait = intervalMs - (((now % intervalMs) + intervalMs) % intervalMs);
  // A run that ended just before a beat waits for the next one, so two runs
  // of a loop are never closer than half its interval.
  return wait < intervalMs / 2 ? wait + intervalMs : wait;
}
