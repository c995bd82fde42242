import { describe, expect, it } from "vitest";
import type { AccountItem, AccountState } from "./records";
import { badgeText, dialogTexts, recheckToast, sortAccounts } from "./states";

const account = (id: string, state: AccountState, platform = "douyin", name = id, other: string | null = null): AccountItem => ({
  id,
  platform,
  name,
  state,
  other_device_name: other,
  checked_at: null,
});

describe("accounts", () => {
  it("sorts by state, then platform code, then name in Chinese order", () => {
    const list = [
      account("other", "other_device"),
      account("out", "logged_out"),
      account("in-weibo", "logged_in", "weibo"),
      account("in-bili", "logged_in", "bilibili", "乙"),
      account("in-bili-2", "logged_in", "bilibili", "甲"),
      account("unknown", "unknown"),
      account("checking", "checking"),
      account("logging", "logging_in"),
      account("expiring", "expiring"),
      account("expired", "expired"),
    ];
    expect(sortAccounts(list).map((a) => a.id)).toEqual([
      "expired",
      "expiring",
      "logging",
      "checking",
      "unknown",
      "in-bili-2",
      "in-bili",
      "in-weibo",
      "out",
      "other",
    ]);
  });

  it.each([
    [account("a", "other_device", "douyin", "a", "前台电脑"), "在「前台电脑」上"],
    [account("a", "other_device"), "在其他电脑"],
    [account("a", "logged_in", "douyin", "a", "前台电脑"), "已登录"],
    [account("a", "logged_out"), "未登录"],
  ])("badge %#: %s", (a, text) => {
    expect(badgeText(a)).toBe(text);
  });

  it.each([
    ["valid", "success", "登录正常"],
    ["expiring", "warning", "登录快过期了，建议重新扫码"],
    ["expired", "warning", "要重新登录，请重新扫码"],
    ["unknown", "warning", "暂时查不出登录状态，稍后再试"],
    [undefined, "warning", "暂时查不出登录状态，稍后再试"],
  ])("recheck %j: %s %s", (status, kind, text) => {
    expect(recheckToast(status)).toEqual({ kind, text });
  });

  it.each([
    ["remove", null, null, "移除这台电脑上的登录？", ["移除后，「青禾」的任务不能再由这台电脑处理，需要时重新扫码即可。"], "移除", true],
    ["move_here", "前台电脑", null, "改到这台电脑？", ["「青禾」目前在「前台电脑」上。", "扫码成功后，它的任务改由这台电脑处理。"], "扫码登录", false],
    ["move_here", null, null, "改到这台电脑？", ["「青禾」目前在「另一台电脑」上。", "扫码成功后，它的任务改由这台电脑处理。"], "扫码登录", false],
    ["move_here", "前台电脑", "账号已在别处登录。", "改到这台电脑？", ["账号已在别处登录。", "扫码成功后，它的任务改由这台电脑处理。"], "扫码登录", false],
  ] as const)("dialog %s on %j with message %j", (action, other, message, title, description, confirm, danger) => {
    const a = account("a", "other_device", "douyin", "青禾", other);
    expect(dialogTexts(action, a, message)).toEqual({ title, description, confirm, danger });
  });
});
