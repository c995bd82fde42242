import { describe, expect, it } from "vitest";
import { toSettingsView } from "./records";
import { browserChoices, browserHint, browserLabel, cacheHint, selfTestHint, toShellInfo, toUpdate, updateHint } from "./texts";

const NOTE = "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。";

describe("browser texts", () => {
  it.each([
    ["auto", "chrome", `现在用的是「Chrome 浏览器」。${NOTE}`],
    ["auto", "msedge", `现在用的是「Edge 浏览器」。${NOTE}`],
    ["auto", "bundled", `现在用的是「单独下载的浏览器」。${NOTE}`],
    ["auto", "auto", NOTE],
    ["auto", null, NOTE],
    ["auto", "firefox", NOTE],
    ["chrome", "msedge", NOTE],
  ])("setting %s, detected %j", (browser, detected, hint) => {
    expect(browserHint(toSettingsView({ browser, browser_detected: detected }))).toBe(hint);
  });

  it("has no hint of a detected browser before the settings are read", () => {
    expect(browserHint(undefined)).toBe(NOTE);
  });

  it.each([
    ["auto", "自动选择（推荐）"],
    ["msedge", "Edge 浏览器"],
    ["chrome", "Chrome 浏览器"],
    ["bundled", "单独下载的浏览器"],
    ["firefox", "浏览器"],
    ["toString", "浏览器"],
  ])("label of %s", (value, label) => {
    expect(browserLabel(value)).toBe(label);
  });

  it.each([
    ["bundled", ["auto", "msedge", "chrome", "bundled"]],
    ["chrome", ["auto", "msedge", "chrome"]],
    [undefined, ["auto", "msedge", "chrome"]],
  ] as const)("choices while the setting is %s", (current, choices) => {
    expect(browserChoices(current)).toEqual(choices);
  });
});

describe("hints", () => {
  it.each([
    [1288490188, "已用 1.2 GB。发布成功一天后自动清理。"],
    [0, "已用 0 MB。发布成功一天后自动清理。"],
    [null, "发布成功一天后自动清理。"],
    [undefined, "发布成功一天后自动清理。"],
  ])("cache used %j", (used, hint) => {
    expect(cacheHint(used)).toBe(hint);
  });

  it.each([
    [null, "发布出问题时先检查一下"],
    [{ ok: true, checks: [] }, "一切正常。"],
    [{ ok: false, checks: [{ ok: false, message: "没有找到可用的浏览器" }] }, "有些地方需要处理，见下面。"],
  ])("self-test %j", (result, hint) => {
    expect(selfTestHint(result)).toBe(hint);
  });

  it.each([
    [{ kind: "unchecked" }, "有新版本时会提醒你，更新后自动重启。"],
    [{ kind: "none" }, "已经是最新版本。"],
    [{ kind: "found", update: { version: "0.4.0", notes: "修复了登录问题" } }, "有新版本 0.4.0。修复了登录问题"],
    [{ kind: "found", update: { version: "0.4.0", notes: null } }, "有新版本 0.4.0。"],
  ] as const)("update %j", (check, hint) => {
    expect(updateHint(check)).toBe(hint);
  });
});

describe("host answers", () => {
  it.each([
    [{ version: "0.4.0", notes: "新功能" }, { version: "0.4.0", notes: "新功能" }],
    [{ version: "0.4.0" }, { version: "0.4.0", notes: null }],
    [{ version: "0.4.0", notes: 3 }, { version: "0.4.0", notes: null }],
    [{ version: "" }, null],
    [{ notes: "没有版本" }, null],
    [null, null],
    ["0.4.0", null],
  ])("update %j", (answer, update) => {
    expect(toUpdate(answer)).toEqual(update);
  });

  it.each([
    [{ version: "0.3.6", os: "linux", autostart: true, update_channel: "beta" }, { version: "0.3.6", os: "linux", autostart: true, update_channel: "beta" }],
    [{ version: "0.3.6", os: "linux", autostart: "yes", update_channel: "Beta" }, { version: "0.3.6", os: "linux", autostart: false, update_channel: "stable" }],
    [null, { version: "", os: "", autostart: false, update_channel: "stable" }],
  ])("shell_info %j", (answer, info) => {
    expect(toShellInfo(answer)).toEqual(info);
  });
});
