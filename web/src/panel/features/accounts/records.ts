import { text, time, type Json } from "../../services/json";

export type AccountState =
  | "checking"
  | "logging_in"
  | "other_device"
  | "logged_in"
  | "expiring"
  | "expired"
  | "unknown"
  | "logged_out";

export interface AccountItem {
  id: string;
  platform: string;
  name: string;
  state: AccountState;
  other_device_name: string | null;
  checked_at: string | null;
}

export interface LoginOutcome {
  ok: boolean;
  code: string | null;
  message: string | null;
}

function accountState(localLogin: unknown, binding: unknown): AccountState {
  if (localLogin === "checking" || localLogin === "logging_in") return localLogin;
  if (binding === "other_device") return "other_device";
  switch (localLogin) {
    case "logged_in":
    case "expiring":
    case "expired":
    case "unknown":
      return localLogin;
    case "missing":
      return "logged_out";
    default:
      return "unknown";
  }
}

export function toAccountItem(account: Json): AccountItem {
  const other = account.binding === "other_device";
  return {
    id: text(account.account_id) ?? "",
    platform: text(account.platform) ?? "",
    name: text(account.display_name) ?? "",
    state: accountState(account.local_login, account.binding),
    other_device_name: other ? text(account.bound_device_name) : null,
    checked_at: time(account.last_checked_at),
  };
}

export function toLoginOutcome(event: Json): LoginOutcome {
  return { ok: event.ok !== false, code: text(event.code), message: text(event.message) };
}
