import { describe, expect, it } from "vitest";
import { RECENT_EVENTS } from "../../../test/events";
import { fakeCore } from "../../../test/fakeBridge";
import { logsApi } from "./api";

describe("logsApi", () => {
  it("reads log lines from the recent events", async () => {
    const { host, core } = fakeCore({ core_call: () => RECENT_EVENTS });
    expect((await logsApi(core).logs()).map((l) => l.text)).toEqual(["扫码登录成功", "超时", "扫码登录没有完成", "已断开这台电脑"]);
    await logsApi(core).logs(20);
    await logsApi(core).exportDiagnostics();
    // An id that is not a number counts as an event but spans nothing.
    expect(await logsApi(core).recent(50)).toMatchObject({ count: 5, oldestId: 40, newestId: 43 });
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "GET", path: "/v1/events/recent?limit=500", body: null },
      { method: "GET", path: "/v1/events/recent?limit=20", body: null },
      { method: "POST", path: "/v1/diagnostics", body: null },
      { method: "GET", path: "/v1/events/recent?limit=50", body: null },
    ]);
  });
});
