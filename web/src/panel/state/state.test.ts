import { describe, expect, it } from "vitest";
import { toDeviceStatus, type DeviceStatus } from "../data/status";
import { device_state } from "./deviceState";
import { parseRoute, routePath } from "./router";

describe("routes", () => {
  it.each([
    ["#/accounts/abc?x=1", { page: "accounts", accountId: "abc" }],
    ["#/accounts/a.b", { page: "accounts" }],
    ["#/accounts/" + "a".repeat(64), { page: "accounts", accountId: "a".repeat(64) }],
    ["#/accounts/" + "a".repeat(65), { page: "accounts" }],
    ["#/accounts/A_b-9/extra", { page: "accounts", accountId: "A_b-9" }],
    ["#/unknown", { page: "home" }],
    ["", { page: "home" }],
    ["#", { page: "home" }],
    ["#//logs//", { page: "logs" }],
    ["#/jobs/abc", { page: "jobs" }],
    ["#/settings?tab=1", { page: "settings" }],
    ["#jobs", { page: "jobs" }],
    ["##/jobs", { page: "home" }],
  ])("parseRoute(%j)", (hash, route) => {
    expect(parseRoute(hash)).toStrictEqual(route);
  });

  it.each([
    [{ page: "home" as const }, "/"],
    [{ page: "logs" as const }, "/logs"],
    [{ page: "accounts" as const }, "/accounts"],
    [{ page: "accounts" as const, accountId: "a1" }, "/accounts/a1"],
  ])("routePath(%j) = %s", (route, path) => {
    expect(routePath(route)).toBe(path);
    expect(parseRoute("#" + path)).toStrictEqual(route);
  });
});

describe("device_state", () => {
  const paired = (extra: Partial<DeviceStatus>): DeviceStatus => ({ ...toDeviceStatus({ state: "online" }, {}), ...extra });
  it.each([
    ["no status", undefined, "offline"],
    ["not paired", paired({ paired: false }), "offline"],
    ["update required while offline", paired({ update_required: true, connection: "offline" }), "needs_action"],
    ["connecting", paired({ connection: "connecting", attention: "needs_action" }), "offline"],
    ["paused, nothing to do", paired({ paused: true }), "paused"],
    ["paused, needs action", paired({ paused: true, attention: "needs_action" }), "needs_action"],
    ["paused, waiting for the user", paired({ paused: true, attention: "waiting_user" }), "waiting_user"],
    ["online", paired({}), "online"],
  ])("%s -> %s", (_, status, state) => {
    expect(device_state(status)).toBe(state);
  });
});
