import { afterEach, describe, expect, it, vi } from "vitest";
import { failure, fakeBridge } from "../../test/fakeBridge";
import { bridgeCoreCall, CoreError } from "./core";
import { error_code, error_text } from "./errors";
import { previewCoreCall } from "./preview";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("coreCall inside the host", () => {
  it("sends method, path and body, null when none is given, and resolves with the answer", async () => {
    const host = fakeBridge({ core_call: () => ({ ok: true }) });
    const coreCall = bridgeCoreCall(host.bridge);
    await expect(coreCall("GET", "/v1/status")).resolves.toEqual({ ok: true });
    await coreCall("POST", "/v1/x", false);
    await coreCall("POST", "/v1/y", {});
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "GET", path: "/v1/status", body: null },
      { method: "POST", path: "/v1/x", body: false },
      { method: "POST", path: "/v1/y", body: {} },
    ]);
  });

  it.each([
    ["an unavailable core", { kind: "unavailable" }, { kind: "unavailable" }, "unavailable"],
    ["a core status", { body: { error: { code: "busy" } }, code: 409, kind: "status" }, { body: { error: { code: "busy" } }, code: 409, kind: "status" }, "status 409"],
    ["an oversized answer", { kind: "too_large", max: 10 }, { kind: "too_large", max: 10 }, "too_large"],
    ["a refusal text of the framework", "core_call not allowed", { kind: "unavailable" }, "unavailable"],
    ["an object without kind", { code: "forbidden" }, { kind: "unavailable" }, "unavailable"],
  ])("turns %s into a CoreError", async (_, rejection, detail, message) => {
    const host = fakeBridge({
      core_call: () => {
        throw rejection;
      },
    });
    const err = await failure(bridgeCoreCall(host.bridge)("GET", "/v1/status"));
    expect(err).toBeInstanceOf(CoreError);
    expect((err as CoreError).detail).toEqual(detail);
    expect((err as CoreError).message).toBe(message);
  });
});

describe("coreCall in preview", () => {
  const coreCall = previewCoreCall();

  function answer(status: number, body: string) {
    return vi.spyOn(globalThis, "fetch").mockImplementation(async () => new Response(status === 204 ? null : body, { status }));
  }

  it("asks the development core with its token, and sends a body as JSON", async () => {
    const fetch = answer(200, '{"state":"online"}');
    await expect(coreCall("GET", "/v1/status")).resolves.toEqual({ state: "online" });
    await coreCall("POST", "/v1/unpair", { remove_local_logins: true });
    expect(fetch.mock.calls).toEqual([
      ["http://127.0.0.1:47821/v1/status", { method: "GET", headers: { Authorization: "Bearer dev" } }],
      [
        "http://127.0.0.1:47821/v1/unpair",
        {
          method: "POST",
          headers: { Authorization: "Bearer dev", "Content-Type": "application/json" },
          body: '{"remove_local_logins":true}',
        },
      ],
    ]);
  });

  it.each([
    ["an empty success", 204, "", null, null],
    ["a non-JSON success", 200, "<html>", { kind: "bad_response" }, undefined],
    ["a non-JSON failure", 502, "Bad Gateway", { kind: "bad_response" }, undefined],
    ["a JSON failure", 409, '{"error":{"code":"busy"}}', { kind: "status", code: 409, body: { error: { code: "busy" } } }, undefined],
    ["an empty failure", 500, "", { kind: "status", code: 500, body: null }, undefined],
  ])("gives %s", async (_, status, body, detail, value) => {
    answer(status, body);
    const p = coreCall("GET", "/v1/status");
    if (value !== undefined && detail === null) return expect(p).resolves.toBe(value);
    expect(((await failure(p)) as CoreError).detail).toEqual(detail);
  });

  it("gives unavailable when nothing answers", async () => {
    vi.spyOn(globalThis, "fetch").mockRejectedValue(new TypeError("Failed to fetch"));
    expect(((await failure(coreCall("GET", "/v1/status"))) as CoreError).detail).toEqual({ kind: "unavailable" });
  });
});

describe("messages", () => {
  const status = (code: number, body: unknown) => new CoreError({ kind: "status", code, body });

  it.each([
    ["unavailable", new CoreError({ kind: "unavailable" }), "溪石舟没有响应，请稍等片刻"],
    ["the core's own message", status(400, { error: { code: "x", message: "账号已在别的电脑上登录" } }), "账号已在别的电脑上登录"],
    ["a blank message on 409", status(409, { error: { message: "   " } }), "现在不能这样操作，请刷新后再试"],
    ["404 without body", status(404, null), "找不到这一项，可能已经被移除"],
    ["500 without message", status(500, { error: "boom" }), "操作没有完成，请稍后再试"],
    ["bad response", new CoreError({ kind: "bad_response" }), "操作没有完成，请稍后再试"],
    ["too large", new CoreError({ kind: "too_large", max: 1 }), "操作没有完成，请稍后再试"],
    ["a host text in Chinese", "更新没有完成，请稍后再试", "更新没有完成，请稍后再试"],
    ["the framework's refusal text", "forbidden", "操作没有完成，请稍后再试"],
    ["an Error", new Error("boom"), "操作没有完成，请稍后再试"],
    ["nothing", undefined, "操作没有完成，请稍后再试"],
  ])("error_text of %s", (_, error, text) => {
    expect(error_text(error)).toBe(text);
  });

  it("uses the caller's fallback", () => {
    expect(error_text(new CoreError({ kind: "bad_response" }), "没能保存")).toBe("没能保存");
    expect(error_text("forbidden", "没能保存")).toBe("没能保存");
  });

  it.each([
    [status(409, { error: { code: "busy" } }), "busy"],
    [status(404, { error: { message: "gone" } }), null],
    [status(500, null), null],
    [new CoreError({ kind: "unavailable" }), null],
    ["busy", null],
  ])("error_code %#", (error, code) => {
    expect(error_code(error)).toBe(code);
  });
});
