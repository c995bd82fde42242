import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeBridge } from "../test/fakes";
import { coreRoutes, deferred, installHost } from "../test/hostFake";
import { CoreError, coreApi, coreCall, error_code, error_text, resetAccountNames } from "./coreApi";
import { accountNames } from "./records";

afterEach(() => {
  removeBridge();
  resetAccountNames();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function failure(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error("expected a failure");
}

describe("coreCall inside the host", () => {
  it("sends method, path and body, null when none is given, and resolves with the answer", async () => {
    const host = installHost({ core_call: () => ({ ok: true }) });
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
    installHost({
      core_call: () => {
        throw rejection;
      },
    });
    const err = await failure(coreCall("GET", "/v1/status"));
    expect(err).toBeInstanceOf(CoreError);
    expect((err as CoreError).detail).toEqual(detail);
    expect((err as CoreError).message).toBe(message);
  });
});

describe("coreCall in preview", () => {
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

describe("coreApi", () => {
  const ONLINE = { state: "online", tray: "green" };

  it("status counts a failed task list as empty but fails with the status", async () => {
    installHost({
      core_call: coreRoutes({
        "GET /v1/status": () => ONLINE,
        "GET /v1/tasks": () => {
          throw { kind: "unavailable" };
        },
      }),
    });
    await expect(coreApi.status()).resolves.toMatchObject({ paired: true, current_jobs: [], counts: { queued: 0 } });

    installHost({ core_call: coreRoutes({ "GET /v1/tasks": () => ({ tasks: [] }) }) });
    expect(((await failure(coreApi.status())) as CoreError).detail).toMatchObject({ kind: "status", code: 404 });
  });

  describe("account names", () => {
    beforeEach(() => {
      vi.useFakeTimers({ toFake: ["Date"] });
      vi.setSystemTime(new Date("2025-03-10T08:00:00Z"));
    });

    function core(tasks: unknown[], accounts: () => unknown) {
      return installHost({
        core_call: coreRoutes({
          "GET /v1/status": () => ONLINE,
          "GET /v1/tasks": () => ({ tasks }),
          "GET /v1/accounts": accounts,
        }),
      });
    }

    const fills = (host: ReturnType<typeof installHost>) =>
      host.commands("core_call").filter((c) => c.args?.path === "/v1/accounts").length;

    it("fills the cache for an unknown account at most once a minute", async () => {
      const host = core([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({
        accounts: [{ account_id: "a1", display_name: "青禾日常" }],
      }));
      const first = await coreApi.status();
      expect(first.current_jobs[0].account_name).toBe("青禾日常");
      expect(fills(host)).toBe(1);

      // A task naming another unknown account within the minute waits.
      const host2 = core([{ job_id: "j2", account_id: "a2", state: "running" }], () => ({ accounts: [{ account_id: "a2", display_name: "官方号" }] }));
      expect((await coreApi.status()).current_jobs[0].account_name).toBeNull();
      vi.setSystemTime(new Date("2025-03-10T08:01:00Z"));
      expect((await coreApi.status()).current_jobs[0].account_name).toBeNull();
      expect(fills(host2)).toBe(0);
      vi.setSystemTime(new Date("2025-03-10T08:01:00.001Z"));
      expect((await coreApi.status()).current_jobs[0].account_name).toBe("官方号");
      expect(fills(host2)).toBe(1);
    });

    it("does not fill when every account is known", async () => {
      accountNames.names.set("a1", "已知");
      const host = core([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({ accounts: [] }));
      await coreApi.status();
      expect(fills(host)).toBe(0);
    });

    it("ignores a failed fill and does not ask again within a minute", async () => {
      const host = core([{ job_id: "j1", account_id: "a1", state: "running" }], () => {
        throw { kind: "unavailable" };
      });
      await expect(coreApi.status()).resolves.toMatchObject({ current_jobs: [{ account_name: null }] });
      await coreApi.status();
      expect(fills(host)).toBe(1);
    });

    it("shares one request between overlapping fills", async () => {
      const gate = deferred<unknown>();
      const host = core([{ job_id: "j1", account_id: "a1", state: "running" }], () => gate.promise);
      const polls = Promise.all([coreApi.status(), coreApi.status(), coreApi.accounts()]);
      await vi.waitFor(() => expect(fills(host)).toBe(1));
      gate.resolve({ accounts: [{ account_id: "a1", platform: "douyin", display_name: "官方号", local_login: "logged_in" }] });
      const [a, b, accounts] = await polls;
      expect([a.current_jobs[0].account_name, b.current_jobs[0].account_name]).toEqual(["官方号", "官方号"]);
      expect(accounts).toMatchObject([{ id: "a1", name: "官方号", state: "logged_in" }]);
      expect(fills(host)).toBe(1);
    });
  });

  it("starts pairing with or without renewal and keeps the start answer's link for the same code", async () => {
    const start = { user_code: "WXYZ-9876", verification_uri: "https://quillmarsh.com/pair", expires_at: "2025-03-10T08:10:00Z" };
    const host = installHost({
      core_call: coreRoutes({
        "POST /v1/pair/start": () => start,
        "GET /v1/pair": () => ({ state: "pending", user_code: "wxyz9876" }),
      }),
    });
    await expect(coreApi.startPairing()).resolves.toEqual({
      state: "waiting",
      user_code: "WXYZ-9876",
      verification_uri: start.verification_uri,
      expires_at: start.expires_at,
      message: null,
      error_code: null,
    });
    await coreApi.startPairing(true);
    expect(host.commands("core_call").map((c) => c.args?.body)).toEqual([null, { renew: true }]);
    await expect(coreApi.pairing()).resolves.toMatchObject({ verification_uri: start.verification_uri, expires_at: start.expires_at });
  });

  it("puts ids into paths percent-encoded and sends the documented bodies", async () => {
    const host = installHost({ core_call: () => ({}) });
    await coreApi.login("a/1 b", true);
    await coreApi.recheck("a?1");
    await coreApi.removeLocalLogin("a#1");
    await coreApi.focusJob("j 1");
    await coreApi.setPaused(true);
    await coreApi.setPaused(false);
    await coreApi.unpair(false);
    await coreApi.exportDiagnostics();
    await coreApi.selfTest();
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "POST", path: "/v1/accounts/a%2F1%20b/login", body: { rebind: true } },
      { method: "POST", path: "/v1/accounts/a%3F1/recheck", body: null },
      { method: "DELETE", path: "/v1/accounts/a%231/local-login", body: null },
      { method: "POST", path: "/v1/jobs/j%201/focus", body: null },
      { method: "POST", path: "/v1/pause", body: null },
      { method: "POST", path: "/v1/resume", body: null },
      { method: "POST", path: "/v1/unpair", body: { remove_local_logins: false } },
      { method: "POST", path: "/v1/diagnostics", body: null },
      { method: "POST", path: "/v1/self-test", body: null },
    ]);
  });

  it("jobs fails when any of its three requests fails", async () => {
    installHost({
      core_call: coreRoutes({
        "GET /v1/tasks": () => ({ tasks: [{ job_id: "j1", state: "queued" }, { job_id: "j2", state: "waiting_for_you" }] }),
        "GET /v1/results?days=7": () => ({ results: [{ job_id: "r1", outcome: "success" }] }),
        "GET /v1/status": () => ({ waiting_for_you: [{ job_id: "j2", message: "请核对" }, { job_id: "j3" }] }),
      }),
    });
    const view = await coreApi.jobs();
    expect(view.queued.map((j) => j.id)).toEqual(["j1"]);
    // Unlike the device status, no waiting entry without a task.
    expect(view.running.map((j) => [j.id, j.message])).toEqual([["j2", "请核对"]]);
    expect(view.recent.map((j) => [j.id, j.state])).toEqual([["r1", "succeeded"]]);

    installHost({ core_call: coreRoutes({ "GET /v1/tasks": () => ({ tasks: [] }), "GET /v1/status": () => ({}) }) });
    await expect(coreApi.jobs()).rejects.toBeInstanceOf(CoreError);
  });

  it("reads events: login outcome, last id and log lines", async () => {
    const events = [
      { id: 40, event: "login_finished", account_id: "a1", ok: true },
      { id: 41, event: "login_finished", account_id: "a2", ok: false, code: "timeout", message: "超时" },
      { id: 42, event: "login_finished", account_id: "a1", ok: false, code: "cancelled" },
      { id: 43, event: "status" },
      { id: "44", event: "revoked" },
    ];
    const host = installHost({ core_call: () => events });
    await expect(coreApi.loginOutcome("a1", 40)).resolves.toEqual({ ok: false, code: "cancelled", message: null });
    await expect(coreApi.loginOutcome("a1", 39)).resolves.toEqual({ ok: true, code: null, message: null });
    await expect(coreApi.loginOutcome("a2", 41)).resolves.toBeNull();
    await expect(coreApi.lastEventId()).resolves.toBe(43);
    expect((await coreApi.logs()).map((l) => l.text)).toEqual(["扫码登录成功", "超时", "扫码登录没有完成", "已断开这台电脑"]);
    await coreApi.logs(20);
    expect(host.commands("core_call").map((c) => c.args?.path)).toEqual([
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=1",
      "/v1/events/recent?limit=500",
      "/v1/events/recent?limit=20",
    ]);
  });

  it("lastEventId is at least 0", async () => {
    installHost({ core_call: () => [] });
    await expect(coreApi.lastEventId()).resolves.toBe(0);
  });

  it.each([
    [{ restart_required: true }, true],
    [{ restart_required: "yes" }, false],
    [null, false],
  ])("updateSettings sends only the patch and reads restart_required from %j", async (answer, restart) => {
    const host = installHost({ core_call: () => answer });
    await expect(coreApi.updateSettings({ concurrency: 2 })).resolves.toEqual({ restart_required: restart });
    expect(host.commands("core_call")[0].args).toEqual({ method: "PUT", path: "/v1/settings", body: { max_concurrency: 2 } });
  });
});
