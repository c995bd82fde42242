// The settings page's labels and hints, from what it knows at the moment.
import type { ShellInfo, UpdateChannel, UpdateInfo } from "../../services/host";
import { obj, text } from "../../services/json";
import { formatBytes } from "../../ui/format";
import type { Browser, SelfTest, SettingsView } from "./records";

export const BROWSER_LABELS: Record<Browser, string> = {
  auto: "自动选择（推荐）",
  msedge: "Edge 浏览器",
  chrome: "Chrome 浏览器",
  bundled: "单独下载的浏览器",
};

export function browserLabel(value: string): string {
  return Object.hasOwn(BROWSER_LABELS, value) ? BROWSER_LABELS[value as Browser] : "浏览器";
}

// "bundled" is offered only while it is the setting.
export function browserChoices(current: Browser | undefined): Browser[] {
  return current === "bundled" ? ["auto", "msedge", "chrome", "bundled"] : ["auto", "msedge", "chrome"];
}

const BROWSER_NOTE = "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。";

export function browserHint(settings: SettingsView | undefined): string {
  const detected = settings?.browser_detected;
  if (settings?.browser === "auto" && detected && detected !== "auto") {
    return `现在用的是「${browserLabel(detected)}」。${BROWSER_NOTE}`;
  }
  return BROWSER_NOTE;
}

export function cacheHint(usedBytes: number | null | undefined): string {
  const note = "发布成功一天后自动清理。";
  return typeof usedBytes === "number" ? `已用 ${formatBytes(usedBytes)}。${note}` : note;
}

export function selfTestHint(result: SelfTest | null): string {
  if (result === null) return "发布出问题时先检查一下";
  return result.ok ? "一切正常。" : "有些地方需要处理，见下面。";
}

// What the update rows know: nothing checked yet, an update, or none.
export type UpdateCheck = { kind: "unchecked" } | { kind: "found"; update: UpdateInfo } | { kind: "none" };

export function updateHint(check: UpdateCheck): string {
  switch (check.kind) {
    case "unchecked":
      return "有新版本时会提醒你，更新后自动重启。";
    case "found":
      return `有新版本 ${check.update.version}。${check.update.notes ?? ""}`;
    case "none":
      return "已经是最新版本。";
  }
}

// A host answer about an update: an update with its version, or none.
export function toUpdate(value: unknown): UpdateInfo | null {
  const v = obj(value);
  const version = text(v?.version);
  if (version === null || version === "") return null;
  return { version, notes: text(v?.notes) };
}

// The host's `shell_info`, read leniently.
export function toShellInfo(value: unknown): ShellInfo {
  const v = obj(value);
  const channel: UpdateChannel = v?.update_channel === "beta" ? "beta" : "stable";
  return {
    version: text(v?.version) ?? "",
    os: text(v?.os) ?? "",
    autostart: v?.autostart === true,
    update_channel: channel,
  };
}
