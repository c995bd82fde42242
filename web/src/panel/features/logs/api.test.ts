import { describe, expect, it } from "vitest";
import { fakeCore } from "../../../test/fakeBridge";
import { logsApi } from "./api";

describe("logsApi", () => {
  it("reads log lines from the recent events", async () => {
    const events = [
      { id: 40, event: "login_finished", account_id: "a1", ok: true },
      { id: 41, event: "login_finished", account_id: "a2", ok: false, code: "timeout", message: "超时" },
      { id: 42, event: "login_finished", account_id: "a1", ok: false, code: "cancelled" },
      { id: 43, event: "status" },
      { id: "44", event: "revoked" },
    ];
    const { host, core } = fakeCore({ core_call: () => events });
    expect((await logsApi(core).logs()).map((l) => l.text)).toEqual(["扫码登录成功", "超时", "扫码登录没有完成", "已断开这台电脑"]);
    await logsApi(core).logs(20);
    await logsApi(core).exportDiagnostics();
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "GET", path: "/v1/events/recent?limit=500", body: null },
      { method: "GET", path: "/v1/events/recent?limit=20", body: null },
      { method: "POST", path: "/v1/diagnostics", body: null },
    ]);
  });
});
