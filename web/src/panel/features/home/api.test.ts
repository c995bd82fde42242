import { describe, expect, it } from "vitest";
import { fakeCore } from "../../../test/fakeBridge";
import { homeApi } from "./api";

describe("homeApi", () => {
  it("pauses and resumes without a body", async () => {
    const { host, core } = fakeCore({ core_call: () => ({}) });
    await homeApi(core).setPaused(true);
    await homeApi(core).setPaused(false);
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "POST", path: "/v1/pause", body: null },
      { method: "POST", path: "/v1/resume", body: null },
    ]);
  });
});
