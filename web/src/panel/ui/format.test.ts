import { describe, expect, it } from "vitest";
import { formatBytes, formatClock, relativeTime, secondsUntil } from "./format";

describe("secondsUntil", () => {
  const now = Date.parse("2025-03-10T08:00:00Z");
  it.each([
    ["2025-03-10T08:01:30.900Z", 90],
    ["2025-03-10T08:00:00.999Z", 0],
    ["2025-03-10T07:00:00Z", 0],
    ["not a time", null],
    [null, null],
    ["", null],
  ])("%j -> %j", (t, s) => {
    expect(secondsUntil(t, now)).toBe(s);
  });
});

describe("formatClock", () => {
  it.each([
    [0, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36_061, "10:01:01"],
    [-5, "00:00"],
  ])("%d s -> %s", (s, text) => {
    expect(formatClock(s)).toBe(text);
  });
});

describe("relativeTime", () => {
  // Local times, so the calendar-day rules hold in any time zone.
  const now = new Date(2025, 2, 10, 22, 30, 0).getTime();
  const at = (d: number, h: number, m: number, s = 0) => new Date(2025, 2, d, h, m, s).toISOString();
  it.each([
    [at(10, 22, 29, 1), "刚刚"],
    [at(10, 22, 29, 0), "1 分钟前"],
    [at(10, 21, 30, 1), "59 分钟前"],
    [at(10, 21, 30, 0), "1 小时前"],
    [at(10, 16, 30, 1), "5 小时前"],
    [at(10, 15, 30, 0), "今天 15:30"],
    [at(10, 0, 5), "今天 00:05"],
    [at(9, 23, 59), "昨天 23:59"],
    [at(9, 0, 0), "昨天 00:00"],
    [at(8, 23, 59), "3月8日 23:59"],
    [new Date(2024, 11, 31, 9, 7).toISOString(), "12月31日 09:07"],
    ["garbage", ""],
    [null, ""],
  ])("%s -> %s", (t, text) => {
    expect(relativeTime(t, now)).toBe(text);
  });

  it("says 昨天 for a time just before midnight seen just after it", () => {
    const justAfter = new Date(2025, 2, 10, 0, 20).getTime();
    expect(relativeTime(new Date(2025, 2, 9, 23, 0).toISOString(), justAfter)).toBe("昨天 23:00");
  });
});

describe("formatBytes", () => {
  const GiB = 1024 ** 3;
  it.each([
    [0, "0 MB"],
    [-1, "0 MB"],
    [Number.NaN, "0 MB"],
    [Number.POSITIVE_INFINITY, "0 MB"],
    [100, "1 KB"],
    [1536, "2 KB"],
    [1024 ** 2 - 1, "1024 KB"],
    [1024 ** 2, "1 MB"],
    [700.4 * 1024 ** 2, "700 MB"],
    [GiB, "1.0 GB"],
    [1.25 * GiB, "1.3 GB"],
    [10 * GiB, "10 GB"],
    [10.5 * GiB, "11 GB"],
  ])("%d -> %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
