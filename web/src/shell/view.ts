// The sign-in view as the host sends it, and the page's state around it.

export type ShellView =
  | { phase: "loading" | "offline" | "starting" | "finishing" | "signed_in" }
  | { phase: "signed_out"; message: string | null }
  | { phase: "waiting"; display_code: string; verification_uri: string; expires_in: number }
  | { phase: "cancelled"; message: string }
  // Anything the page does not know; it shows the logo alone.
  | { phase: "unknown" };

export type Phase = ShellView["phase"];

export const LOADING: ShellView = { phase: "loading" };
export const UNKNOWN: ShellView = { phase: "unknown" };

const BARE = new Set<string>(["loading", "offline", "starting", "finishing", "signed_in"]);

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

// Reads a view payload. A payload that is not a known phase with its
// fields becomes the unknown view, never an exception.
export function toShellView(value: unknown): ShellView {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return UNKNOWN;
  const v = value as Record<string, unknown>;
  const phase = v.phase;
  if (typeof phase !== "string") return UNKNOWN;
  if (BARE.has(phase)) return { phase } as ShellView;
  switch (phase) {
    case "signed_out":
      return { phase, message: text(v.message) };
    case "cancelled":
      return { phase, message: text(v.message) ?? "" };
    case "waiting": {
      const code = text(v.display_code);
      if (code === null) return UNKNOWN;
      const expires = v.expires_in;
      return {
        phase,
        display_code: code,
        verification_uri: text(v.verification_uri) ?? "",
        expires_in: typeof expires === "number" && Number.isFinite(expires) && expires >= 0 ? expires : 0,
      };
    }
    default:
      return UNKNOWN;
  }
}

// Splits a display code into groups for reading: up to 4 characters stay
// one group; longer codes go in threes when their length is a multiple of
// three, else in fours, the last group taking what is left.
export function groupCode(code: string): string[] {
  const chars = Array.from(code);
  if (chars.length <= 4) return chars.length === 0 ? [] : [code];
  const size = chars.length % 3 === 0 ? 3 : 4;
  const groups: string[] = [];
  for (let i = 0; i < chars.length; i += size) groups.push(chars.slice(i, i + size).join(""));
  return groups;
}

// What the page shows. The answer of the first `shell_view` may have been
// taken before a change that an event already brought, so once an event has
// arrived that answer is stale and dropped; events always win.
export interface PageState {
  view: ShellView;
  heardEvent: boolean;
}

export type PageAction = { type: "answer"; view: ShellView } | { type: "event"; view: ShellView };

export const INITIAL_PAGE: PageState = { view: LOADING, heardEvent: false };

export function pageReducer(state: PageState, action: PageAction): PageState {
  switch (action.type) {
    case "answer":
      return state.heardEvent ? state : { ...state, view: action.view };
    case "event":
      return { view: action.view, heardEvent: true };
  }
}
