import { obj, text, time } from "../../services/json";

export type PairingInfoState = "waiting" | "approved" | "denied" | "expired" | "error" | "idle";

export interface PairingInfo {
  state: PairingInfoState;
  user_code: string | null;
  verification_uri: string | null;
  expires_at: string | null;
  message: string | null;
  error_code: string | null;
}

// Letters and digits only, upper-cased: how two renderings of one code compare.
export function normalizeCode(code: string): string {
  return code.replace(/[^A-Za-z0-9]/g, "").toUpperCase();
}

function pairingState(state: unknown): PairingInfoState {
  switch (state) {
    case "pending":
      return "waiting";
    case "approved":
    case "denied":
    case "expired":
    case "error":
    case "idle":
      return state;
    default:
      return "error";
  }
}

// From GET /v1/pair and the last answer of POST /v1/pair/start.
export function toPairingInfo(pair: unknown, lastStart: unknown): PairingInfo {
  const p = obj(pair) ?? {};
  const start = obj(lastStart);
  const code = text(p.user_code);
  const startCode = text(start?.user_code);
  const sameCode =
    code !== null && startCode !== null && normalizeCode(code) !== "" && normalizeCode(code) === normalizeCode(startCode);
  return {
    state: pairingState(p.state),
    user_code: code,
    verification_uri: text(p.verification_uri) ?? (sameCode ? text(start!.verification_uri) : null),
    expires_at: time(p.expires_at) ?? (sameCode ? time(start!.expires_at) : null),
    message: text(p.message),
    error_code: text(p.error_code),
  };
}
