import { describe, expect, it } from "vitest";
import type { JobState } from "../data/jobs";
import { CoreError } from "../services/core";
import { focusFailureText } from "./components/OpenPublishPageButton";
import { jobDescription } from "./jobState";

describe("jobDescription", () => {
  it.each<[JobState, string | null, string]>([
    ["queued", null, "排队等待"],
    ["running", null, "正在打开发布页、填写内容"],
    ["waiting_user", null, "内容已填好，请核对后点「发布」"],
    ["verifying", null, "平台要求验证，请在浏览器里完成"],
    ["succeeded", null, "已发布"],
    ["failed", null, "没发出去"],
    ["manual", null, "转人工"],
    ["cancelled", null, "已取消"],
    ["unknown", null, "结果待确认"],
    ["verifying", "抖音要求滑块验证", "抖音要求滑块验证"],
    ["running", "", "正在打开发布页、填写内容"],
  ])("%s with message %j: %s", (state, message, text) => {
    expect(jobDescription({ state, message })).toBe(text);
  });
});

describe("focusFailureText", () => {
  const status = (code: number, body: unknown) => new CoreError({ kind: "status", code, body });
  it.each([
    ["not_found", status(404, { error: { code: "not_found", message: "no such job" } }), "这个任务已经结束了"],
    ["busy", status(409, { error: { code: "busy", message: "busy" } }), "发布页还在打开，请稍等几秒"],
    ["another code", status(409, { error: { code: "not_paired", message: "还没有连接" } }), "还没有连接"],
    ["a 404 without code", status(404, null), "找不到这一项，可能已经被移除"],
    ["no core", new CoreError({ kind: "unavailable" }), "溪石舟没有响应，请稍等片刻"],
  ])("%s", (_, error, text) => {
    expect(focusFailureText(error)).toBe(text);
  });
});
