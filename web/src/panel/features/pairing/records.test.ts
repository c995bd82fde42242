import { describe, expect, it } from "vitest";
import { toPairingInfo } from "./records";

const T1 = "2025-03-10T08:00:00Z";
const T2 = "2025-03-10T09:30:00Z";

describe("toPairingInfo", () => {
  const start = { user_code: "ABCD-1234", verification_uri: "https://quillmarsh.com/pair", expires_at: T2 };

  it.each([
    ["pending", "waiting"],
    ["approved", "approved"],
    ["denied", "denied"],
    ["expired", "expired"],
    ["error", "error"],
    ["idle", "idle"],
    ["what", "error"],
    [undefined, "error"],
  ])("state %j -> %s", (state, mapped) => {
    expect(toPairingInfo({ state }, null).state).toBe(mapped);
  });

  it.each([
    ["the same code in another spelling", "abcd1234", start.verification_uri, T2],
    ["the same code with other separators", "ab cd_12.34", start.verification_uri, T2],
    ["another code", "ABCD1235", null, null],
    ["no code", undefined, null, null],
  ])("fills link and expiry from the start answer for %s", (_, user_code, uri, expires) => {
    const info = toPairingInfo({ state: "pending", user_code }, start);
    expect([info.verification_uri, info.expires_at]).toEqual([uri, expires]);
  });

  it("keeps the core's own link and expiry, and copies message and error code", () => {
    const info = toPairingInfo(
      { state: "error", user_code: "ABCD1234", verification_uri: "https://quillmarsh.com/other", expires_at: T1, message: "m", error_code: "update_required" },
      start,
    );
    expect(info).toEqual({
      state: "error",
      user_code: "ABCD1234",
      verification_uri: "https://quillmarsh.com/other",
      expires_at: T1,
      message: "m",
      error_code: "update_required",
    });
    expect(toPairingInfo({ state: "pending", user_code: "X" }, null)).toMatchObject({ message: null, error_code: null, verification_uri: null });
  });
});
