import { describe, expect, it } from "vitest";
import { toSelfTest, toSettingsBody, toSettingsView } from "./records";

describe("settings", () => {
  it.each([
    [{ max_concurrency: 3, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 20, cache_used_bytes: 1024 },
      { concurrency: 3, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 20, cache_used_bytes: 1024 }],
    [{ max_concurrency: 2, browser: "firefox", browser_detected: "firefox", cache_limit_gb: 5, cache_used_bytes: "12" },
      { concurrency: 2, browser: "auto", browser_detected: null, cache_limit_gb: 5, cache_used_bytes: null }],
    [{}, { concurrency: null, browser: "auto", browser_detected: null, cache_limit_gb: null, cache_used_bytes: null }],
  ])("view of %j", (answer, view) => {
    expect(toSettingsView(answer)).toEqual(view);
  });

  it.each([
    [{ concurrency: 4 }, { max_concurrency: 4 }],
    [{ browser: "bundled" as const }, { browser: "bundled" }],
    [{ cache_limit_gb: 0 }, { cache_limit_gb: 0 }],
    [{ concurrency: 1, browser: "auto" as const, cache_limit_gb: 8 }, { max_concurrency: 1, browser: "auto", cache_limit_gb: 8 }],
    [{}, {}],
  ])("body of %j sends exactly %j", (patch, body) => {
    expect(toSettingsBody(patch)).toStrictEqual(body);
  });
});

describe("self-test", () => {
  it.each([
    [
      { ok: false, checks: [{ ok: true, message: "后台服务运行正常" }, { ok: false, message: "没有找到可用的浏览器" }] },
      { ok: false, checks: [{ ok: true, message: "后台服务运行正常" }, { ok: false, message: "没有找到可用的浏览器" }] },
    ],
    // Checks without a message are not shown; an "ok" that is not true is a failure.
    [
      { ok: true, checks: [{ ok: true }, { ok: "yes", message: "缓存目录可写" }, { ok: true, message: "" }, "broken", null] },
      { ok: true, checks: [{ ok: false, message: "缓存目录可写" }] },
    ],
    [{ ok: "true", checks: "none" }, { ok: false, checks: [] }],
    [null, { ok: false, checks: [] }],
  ])("answer %j", (answer, result) => {
    expect(toSelfTest(answer)).toEqual(result);
  });
});
