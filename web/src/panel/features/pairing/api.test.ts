import { describe, expect, it } from "vitest";
import { coreRoutes, fakeCore } from "../../../test/fakeBridge";
import { pairingApi } from "./api";

describe("pairingApi", () => {
  it("starts pairing with or without renewal and keeps the start answer's link for the same code", async () => {
    const start = { user_code: "WXYZ-9876", verification_uri: "https://quillmarsh.com/pair", expires_at: "2025-03-10T08:10:00Z" };
    const { host, core } = fakeCore({
      core_call: coreRoutes({
        "POST /v1/pair/start": () => start,
        "GET /v1/pair": () => ({ state: "pending", user_code: "wxyz9876" }),
      }),
    });
    const api = pairingApi(core);
    await expect(api.startPairing()).resolves.toEqual({
      state: "waiting",
      user_code: "WXYZ-9876",
      verification_uri: start.verification_uri,
      expires_at: start.expires_at,
      message: null,
      error_code: null,
    });
    await api.startPairing(true);
    expect(host.commands("core_call").map((c) => c.args?.body)).toEqual([null, { renew: true }]);
    await expect(api.pairing()).resolves.toMatchObject({ verification_uri: start.verification_uri, expires_at: start.expires_at });
    // Another page's API has seen no start answer.
    await expect(pairingApi(core).pairing()).resolves.toMatchObject({ verification_uri: null, expires_at: null });
  });
});
