import { describe, expect, it } from "vitest";
import { toAccountItem } from "./records";

const T1 = "2025-03-10T08:00:00Z";

describe("toAccountItem", () => {
  it.each([
    ["logging_in", "other_device", "logging_in"],
    ["checking", "other_device", "checking"],
    ["logged_in", "other_device", "other_device"],
    ["logged_in", "this_device", "logged_in"],
    ["expiring", undefined, "expiring"],
    ["expired", undefined, "expired"],
    ["unknown", undefined, "unknown"],
    ["missing", undefined, "logged_out"],
    ["weird", undefined, "unknown"],
    [undefined, undefined, "unknown"],
  ])("local_login %j with binding %j -> %s", (local_login, binding, state) => {
    expect(toAccountItem({ account_id: "a", local_login, binding }).state).toBe(state);
  });

  it("names the other device only when bound to it", () => {
    const base = { account_id: "a1", platform: "douyin", display_name: "官方号", bound_device_name: "前台电脑", last_checked_at: T1 };
    expect(toAccountItem({ ...base, local_login: "logged_in", binding: "other_device" })).toEqual({
      id: "a1",
      platform: "douyin",
      name: "官方号",
      state: "other_device",
      other_device_name: "前台电脑",
      checked_at: T1,
    });
    expect(toAccountItem({ ...base, binding: "this_device" }).other_device_name).toBeNull();
  });
});
