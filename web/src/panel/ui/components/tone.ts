// What a dot or badge says by its colour.
export type Tone = "ok" | "idle" | "warn" | "danger" | "info" | "muted";

export const TONE_DOT: Record<Tone, string> = {
  ok: "bg-ok",
  idle: "bg-idle",
  warn: "bg-warn",
  danger: "bg-danger",
  info: "bg-primary",
  muted: "bg-muted-foreground/50",
};

export const TONE_BADGE: Record<Tone, string> = {
  ok: "bg-ok/12 text-emerald-700 dark:text-emerald-300",
  idle: "bg-idle/15 text-muted-foreground",
  warn: "bg-warn/18 text-amber-800 dark:text-amber-300",
  danger: "bg-danger/12 text-red-700 dark:text-red-300",
  info: "bg-primary/12 text-primary",
  muted: "bg-muted text-muted-foreground",
};
