import { describe, expect, it } from "vitest";
import { eventLevel, eventText, toLogLine } from "./records";

const T1 = "2025-03-10T08:00:00Z";

describe("events", () => {
  it.each([
    [{ event: "job_finished", outcome: "success" }, "info", "已发布"],
    [{ event: "job_finished", outcome: "manual" }, "error", "没发出去"],
    [{ event: "job_cancelled" }, "warn", "控制台取消了这个任务"],
    [{ event: "revoked" }, "error", "已断开这台电脑"],
    [{ event: "assisted_publish_waiting" }, "info", "内容已填好，请核对后点「发布」"],
    [{ event: "assisted_publish_confirmed" }, "info", "已点发布，正在确认结果"],
    [{ event: "assisted_publish_timeout" }, "error", "等太久没人点发布，已改为人工发布"],
    [{ event: "human_verification_required" }, "warn", "平台要求验证，请在浏览器里完成"],
    [{ event: "human_verification_resolved" }, "info", "验证已完成"],
    [{ event: "human_verification_timeout" }, "error", "验证等太久没完成"],
    [{ event: "login_started" }, "info", "已打开登录页，等你扫码"],
    [{ event: "login_finished", ok: false }, "error", "扫码登录没有完成"],
    [{ event: "login_finished" }, "info", "扫码登录成功"],
    [{ event: "login_check", status: "expiring" }, "warn", "已检查登录状态"],
    [{ event: "login_check", status: "expired" }, "error", "已检查登录状态"],
    [{ event: "login_check", ok: false, status: "valid" }, "error", "已检查登录状态"],
    [{ event: "login_check", status: "valid" }, "info", "已检查登录状态"],
    [{ event: "update_required" }, "warn", "需要更新到新版本才能继续接收任务"],
    [{ event: "status", state_label: "在线" }, "info", "状态：在线"],
    [{ event: "status" }, "info", null],
    [{ event: "something_new" }, "info", null],
    [{ event: "toString" }, "info", null],
  ])("%j: level %s, text %j", (event, level, text) => {
    expect(eventLevel(event)).toBe(level);
    expect(eventText(event)).toBe(text);
  });

  it.each([
    ["received with account and title", { event: "job_received", platform: "xiaohongshu", account_name: "日常号", title: "春装" }, "收到任务：小红书 · 日常号「春装」"],
    ["received with title only", { event: "job_received", platform: "xiaohongshu", title: "春装" }, "收到任务：小红书「春装」"],
    ["received without platform", { event: "job_received", title: "春装" }, "收到任务"],
    ["received with its own message", { event: "job_received", platform: "weibo", message: "新任务" }, "微博：新任务"],
    ["message wins over the event text", { event: "job_finished", outcome: "success", platform: "douyin", account_name: "官方号", message: "发好了" }, "抖音 · 官方号：发好了"],
    ["event text with subject", { event: "job_finished", outcome: "failed", platform: "douyin", title: "探店" }, "抖音「探店」：没发出去"],
    ["message naming the platform", { event: "login_check", status: "expiring", platform: "douyin", account_name: "官方号", message: "抖音登录快过期了" }, "抖音登录快过期了"],
  ])("line for %s", (_, event, text) => {
    expect(toLogLine({ id: 7, ts: T1, ...event })?.text).toBe(text);
  });

  it("keeps id, time and level, and gives no line for an event without text", () => {
    expect(toLogLine({ id: 12, ts: T1, event: "login_check", status: "expiring" })).toEqual({
      seq: 12,
      at: T1,
      level: "warn",
      text: "已检查登录状态",
    });
    expect(toLogLine({ id: 13, ts: T1, event: "status" })).toBeNull();
    expect(toLogLine({ id: 14, ts: "later", event: "revoked" })?.at).toBeNull();
  });
});
