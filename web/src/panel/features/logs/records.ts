import { outcomeState, WAITING_DEFAULT_MESSAGE } from "../../data/jobs";
import { subjectLabel, withSubject } from "../../data/platforms";
import { num, text, time, type Json } from "../../services/json";

export type LogLevel = "info" | "warn" | "error";

export interface LogLine {
  seq: number;
  at: string | null;
  level: LogLevel;
  text: string;
}

export function eventLevel(event: Json): LogLevel {
  switch (event.event) {
    case "job_finished":
      return outcomeState(event.outcome) === "succeeded" ? "info" : "error";
    case "revoked":
    case "assisted_publish_timeout":
    case "human_verification_timeout":
      return "error";
    case "login_finished":
      return event.ok === false ? "error" : "info";
    case "login_check":
      if (event.ok === false || event.status === "expired") return "error";
      return event.status === "expiring" ? "warn" : "info";
    case "human_verification_required":
    case "update_required":
    case "job_cancelled":
      return "warn";
    default:
      return "info";
  }
}

const EVENT_TEXTS: Record<string, string> = {
  job_cancelled: "控制台取消了这个任务",
  assisted_publish_waiting: WAITING_DEFAULT_MESSAGE,
  assisted_publish_confirmed: "已点发布，正在确认结果",
  assisted_publish_timeout: "等太久没人点发布，已改为人工发布",
  human_verification_required: "平台要求验证，请在浏览器里完成",
  human_verification_resolved: "验证已完成",
  human_verification_timeout: "验证等太久没完成",
  login_started: "已打开登录页，等你扫码",
  login_check: "已检查登录状态",
  revoked: "已断开这台电脑",
  update_required: "需要更新到新版本才能继续接收任务",
};

// The event's own text, for events that come without a message.
export function eventText(event: Json): string | null {
  const kind = text(event.event);
  switch (kind) {
    case "job_finished":
      return outcomeState(event.outcome) === "succeeded" ? "已发布" : "没发出去";
    case "login_finished":
      return event.ok === false ? "扫码登录没有完成" : "扫码登录成功";
    case "status": {
      const label = text(event.state_label);
      return label === null ? null : `状态：${label}`;
    }
    default:
      return (kind !== null && Object.hasOwn(EVENT_TEXTS, kind) ? EVENT_TEXTS[kind] : undefined) ?? null;
  }
}

export function toLogLine(event: Json): LogLine | null {
  const level = eventLevel(event);
  const platform = text(event.platform);
  const account = text(event.account_name);
  const title = text(event.title);
  const label = subjectLabel(platform, account, title);
  const message = text(event.message);
  const base = { seq: num(event.id) ?? 0, at: time(event.ts), level };

  if (event.event === "job_received" && message === null) {
    if (!label) return { ...base, text: "收到任务" };
    return { ...base, text: `收到任务：${label}${account && title ? `「${title}」` : ""}` };
  }
  const body = message ?? eventText(event);
  if (body === null) return null;
  return { ...base, text: withSubject(label, body, platform) };
}
