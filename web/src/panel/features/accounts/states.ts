// How each account state reads, what can be done about it, and where it sorts.
import { platformName } from "../../data/platforms";
import type { Tone } from "../../ui/components/tone";
import type { AccountItem, AccountState } from "./records";

export type AccountAction = "login" | "relogin" | "move_here" | "recheck" | "remove";

export const ACCOUNT_STATES: Record<AccountState, { label: string; tone: Tone; actions: AccountAction[]; order: number }> = {
  expired: { label: "要重新登录", tone: "danger", actions: ["relogin", "remove"], order: 0 },
  expiring: { label: "快过期", tone: "warn", actions: ["relogin", "recheck"], order: 1 },
  logging_in: { label: "等你扫码", tone: "warn", actions: [], order: 2 },
  checking: { label: "正在检查", tone: "info", actions: [], order: 3 },
  unknown: { label: "状态未知", tone: "muted", actions: ["recheck", "login"], order: 4 },
  logged_in: { label: "已登录", tone: "ok", actions: ["recheck", "remove"], order: 5 },
  logged_out: { label: "未登录", tone: "idle", actions: ["login"], order: 6 },
  other_device: { label: "在其他电脑", tone: "muted", actions: ["move_here"], order: 7 },
};

export const ACTION_LABELS: Record<AccountAction, string> = {
  login: "扫码登录",
  relogin: "重新扫码",
  move_here: "改到这台电脑",
  recheck: "重新检查",
  remove: "移除登录",
};

export function badgeText(account: Pick<AccountItem, "state" | "other_device_name">): string {
  if (account.state === "other_device" && account.other_device_name) return `在「${account.other_device_name}」上`;
  return ACCOUNT_STATES[account.state].label;
}

const byName = new Intl.Collator("zh-CN");

// By state (what needs the user first), then platform code, then name.
export function sortAccounts(accounts: readonly AccountItem[]): AccountItem[] {
  return [...accounts].sort(
    (a, b) =>
      ACCOUNT_STATES[a.state].order - ACCOUNT_STATES[b.state].order ||
      a.platform.localeCompare(b.platform) ||
      byName.compare(a.name, b.name),
  );
}

// "小红书 · 青禾日常", the description of the account's toasts.
export const accountSubject = (account: Pick<AccountItem, "platform" | "name">) =>
  `${platformName(account.platform)} · ${account.name}`;

export type ToastKind = "success" | "warning";

// The toast for a recheck's answer.
export function recheckToast(status: unknown): { kind: ToastKind; text: string } {
  switch (status) {
    case "valid":
      return { kind: "success", text: "登录正常" };
    case "expiring":
      return { kind: "warning", text: "登录快过期了，建议重新扫码" };
    case "expired":
      return { kind: "warning", text: "要重新登录，请重新扫码" };
    default:
      return { kind: "warning", text: "暂时查不出登录状态，稍后再试" };
  }
}

export type DialogAction = "remove" | "move_here";

export const MOVE_HERE_TAIL = "扫码成功后，它的任务改由这台电脑处理。";

export function dialogTexts(
  action: DialogAction,
  account: Pick<AccountItem, "name" | "other_device_name">,
  message: string | null,
): { title: string; description: string[]; confirm: string; danger: boolean } {
  if (action === "remove") {
    return {
      title: "移除这台电脑上的登录？",
      description: [`移除后，「${account.name}」的任务不能再由这台电脑处理，需要时重新扫码即可。`],
      confirm: "移除",
      danger: true,
    };
  }
  const where = message || `「${account.name}」目前在「${account.other_device_name || "另一台电脑"}」上。`;
  return { title: "改到这台电脑？", description: [where, MOVE_HERE_TAIL], confirm: "扫码登录", danger: false };
}
