import { describe, expect, it } from "vitest";
import { platformName, subjectLabel, withSubject } from "./platforms";

describe("subjects", () => {
  it.each([
    ["xiaohongshu", "小红书"],
    ["wechat_channels", "视频号"],
    ["wechat_official", "公众号"],
    ["bilibili", "B站"],
    ["x", "X"],
    ["tiktok", "TikTok"],
    ["mastodon", "mastodon"],
    ["toString", "toString"],
  ])("platformName(%s) = %s", (code, name) => {
    expect(platformName(code)).toBe(name);
  });

  it.each([
    [null, "号", "标题", ""],
    ["douyin", "官方号", "标题", "抖音 · 官方号"],
    ["douyin", null, "标题", "抖音「标题」"],
    ["douyin", null, null, "抖音"],
    ["douyin", "", "", "抖音"],
  ])("subjectLabel(%j, %j, %j) = %j", (platform, account, title, label) => {
    expect(subjectLabel(platform, account, title)).toBe(label);
  });

  it.each([
    ["", "已发布", "douyin", "已发布"],
    ["抖音 · 官方号", "已发布", "douyin", "抖音 · 官方号：已发布"],
    ["抖音 · 官方号", "抖音要求验证", "douyin", "抖音要求验证"],
    ["抖音 · 官方号", "抖音要求验证", null, "抖音 · 官方号：抖音要求验证"],
  ])("withSubject(%j, %j, %j) = %j", (label, message, platform, text) => {
    expect(withSubject(label, message, platform)).toBe(text);
  });
});
