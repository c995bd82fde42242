// A core's recent events as GET /v1/events/recent lists them, oldest first.
export const RECENT_EVENTS = [
  { id: 40, event: "login_finished", account_id: "a1", ok: true },
  { id: 41, event: "login_finished", account_id: "a2", ok: false, code: "timeout", message: "超时" },
  { id: 42, event: "login_finished", account_id: "a1", ok: false, code: "cancelled" },
  { id: 43, event: "status" },
  { id: "44", event: "revoked" },
];
