import { describe, expect, it } from "vitest";
import { groupCode, INITIAL_PAGE, pageReducer, toShellView, UNKNOWN, type PageAction, type ShellView } from "./view";

describe("groupCode", () => {
  it.each([
    ["", []],
    ["A", ["A"]],
    ["ABCD", ["ABCD"]],
    ["ABCDE", ["ABCD", "E"]],
    ["K7QX2P", ["K7Q", "X2P"]],
    ["ABCDEFG", ["ABCD", "EFG"]],
    ["ABCDEFGH", ["ABCD", "EFGH"]],
    ["ABCDEFGHI", ["ABC", "DEF", "GHI"]],
    ["ABCDEFGHIJ", ["ABCD", "EFGH", "IJ"]],
    // A multiple of 3 goes in threes even when it is also one of 4.
    ["ABCDEFGHIJKL", ["ABC", "DEF", "GHI", "JKL"]],
  ])("%j -> %j", (code, groups) => {
    expect(groupCode(code)).toEqual(groups);
    expect(groupCode(code).join("")).toBe(code);
  });
});

describe("toShellView", () => {
  const waiting = { phase: "waiting", display_code: "K7QX2P", verification_uri: "https://a.example/v", expires_in: 600 } as const;
  it.each<[string, unknown, ShellView]>([
    ["loading", { phase: "loading" }, { phase: "loading" }],
    ["offline", { phase: "offline" }, { phase: "offline" }],
    ["starting", { phase: "starting" }, { phase: "starting" }],
    ["finishing", { phase: "finishing" }, { phase: "finishing" }],
    ["signed_in", { phase: "signed_in" }, { phase: "signed_in" }],
    ["signed_out, null message", { phase: "signed_out", message: null }, { phase: "signed_out", message: null }],
    ["signed_out, message", { phase: "signed_out", message: "登录已过期，请重新登录" }, { phase: "signed_out", message: "登录已过期，请重新登录" }],
    ["signed_out, no message key", { phase: "signed_out" }, { phase: "signed_out", message: null }],
    ["signed_out, message of another type", { phase: "signed_out", message: 3 }, { phase: "signed_out", message: null }],
    ["waiting", waiting, waiting],
    ["waiting, odd expiry", { ...waiting, expires_in: "600" }, { ...waiting, expires_in: 0 }],
    ["waiting, odd URL", { ...waiting, verification_uri: null }, { ...waiting, verification_uri: "" }],
    ["waiting without a code", { ...waiting, display_code: undefined }, UNKNOWN],
    ["waiting, code of another type", { ...waiting, display_code: 123456 }, UNKNOWN],
    ["cancelled", { phase: "cancelled", message: "核对码多次输错，这次登录已取消" }, { phase: "cancelled", message: "核对码多次输错，这次登录已取消" }],
    ["cancelled without a message", { phase: "cancelled" }, { phase: "cancelled", message: "" }],
    ["extra keys are dropped", { phase: "offline", extra: 1 }, { phase: "offline" }],
    ["unknown phase", { phase: "paused" }, UNKNOWN],
    ["phase of another case", { phase: "Loading" }, UNKNOWN],
    ["inherited name", { phase: "constructor" }, UNKNOWN],
    ["no phase", {}, UNKNOWN],
    ["null", null, UNKNOWN],
    ["a string", "loading", UNKNOWN],
    ["an array", [{ phase: "loading" }], UNKNOWN],
  ])("%s", (_, payload, view) => {
    expect(toShellView(payload)).toEqual(view);
  });
});

describe("pageReducer", () => {
  const signedOut: ShellView = { phase: "signed_out", message: null };
  const starting: ShellView = { phase: "starting" };
  const offline: ShellView = { phase: "offline" };
  const run = (...actions: PageAction[]) => actions.reduce(pageReducer, INITIAL_PAGE).view;

  it.each<[string, PageAction[], ShellView]>([
    ["starts on loading", [], { phase: "loading" }],
    ["shows the answer", [{ type: "answer", view: signedOut }], signedOut],
    ["an event replaces the answer", [{ type: "answer", view: signedOut }, { type: "event", view: starting }], starting],
    ["the last event wins", [{ type: "event", view: starting }, { type: "event", view: offline }], offline],
    // The answer was taken before the change the event brought.
    ["an answer after an event is stale", [{ type: "event", view: starting }, { type: "answer", view: signedOut }], starting],
  ])("%s", (_, actions, view) => {
    expect(run(...actions)).toEqual(view);
  });
});
