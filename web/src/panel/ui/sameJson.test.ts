import { describe, expect, it } from "vitest";
import { sameJson } from "./sameJson";

describe("sameJson", () => {
  it.each([
    ["equal primitives", 1, 1, true],
    ["NaN", NaN, NaN, true],
    ["number and its text", 1, "1", false],
    ["null and an object", null, {}, false],
    ["nested equal", { a: [1, { b: null }], c: "x" }, { c: "x", a: [1, { b: null }] }, true],
    ["a nested member differs", { a: [1, { b: null }] }, { a: [1, { b: 0 }] }, false],
    ["a member missing", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["more members", { a: 1 }, { a: 1, b: 2 }, false],
    ["array against object", [1], { 0: 1 }, false],
    ["arrays of other length", [1, 2], [1, 2, 3], false],
    ["dates are never equal by content", new Date(0), new Date(0), false],
  ])("%s", (_, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});
