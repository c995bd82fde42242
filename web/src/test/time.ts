// A whole hour: on a beat of every poll interval (ui/beat.ts), for tests
// that count polls under fake timers.
export const ON_BEAT = Date.UTC(2026, 0, 5, 9);
