// Lenient readers of the core's JSON: a member of the wrong type counts as
// absent.

export type Json = Record<string, unknown>;

export function obj(v: unknown): Json | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : null;
}

export function list(v: unknown): Json[] {
  return Array.isArray(v) ? v.map(obj).filter((x): x is Json => x !== null) : [];
}

export function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// A date-time text that the standard parser reads; anything else is absent.
export function time(v: unknown): string | null {
  return typeof v === "string" && Number.isFinite(Date.parse(v)) ? v : null;
}

export function timeMs(v: unknown): number | null {
  const t = time(v);
  return t === null ? null : Date.parse(t);
}
