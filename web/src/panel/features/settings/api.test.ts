import { describe, expect, it } from "vitest";
import { fakeCore } from "../../../test/fakeBridge";
import { settingsApi } from "./api";

describe("settingsApi", () => {
  it("sends the documented bodies", async () => {
    const { host, core } = fakeCore({ core_call: () => ({}) });
    await settingsApi(core).unpair(false);
    await settingsApi(core).selfTest();
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "POST", path: "/v1/unpair", body: { remove_local_logins: false } },
      { method: "POST", path: "/v1/self-test", body: null },
    ]);
  });

  it.each([
    [{ restart_required: true }, true],
    [{ restart_required: "yes" }, false],
    [null, false],
  ])("updateSettings sends only the patch and reads restart_required from %j", async (answer, restart) => {
    const { host, core } = fakeCore({ core_call: () => answer });
    await expect(settingsApi(core).updateSettings({ concurrency: 2 })).resolves.toEqual({ restart_required: restart });
    expect(host.commands("core_call")[0]?.args).toEqual({ method: "PUT", path: "/v1/settings", body: { max_concurrency: 2 } });
  });
});
