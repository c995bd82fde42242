import { describe, expect, it } from "vitest";
import { clockText, exportedText, filterLines, groupByDay, LOG_CAP, mergeLogLines, reachesBack } from "./lines";
import type { LogLevel, LogLine } from "./records";

const line = (seq: number, level: LogLevel = "info", at: string | null = null): LogLine => ({ seq, at, level, text: `#${seq}` });
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));
const seqs = (lines: LogLine[]) => lines.map((l) => l.seq);
// A local time, as the page's clock reads it.
const local = (d: number, h: number, m = 0, s = 0) => new Date(2025, 2, d, h, m, s);
const iso = (d: Date) => d.toISOString();

describe("mergeLogLines", () => {
  it.each([
    ["nothing new keeps the list", range(1, 3), [], [1, 2, 3]],
    ["first poll", [], range(1, 3), [1, 2, 3]],
    ["only lines past the last one are added", range(1, 3), range(2, 5), [1, 2, 3, 4, 5]],
    ["fresh lines are put in order", range(1, 3), [line(6), line(4), line(5)], [1, 2, 3, 4, 5, 6]],
    ["the core's window behind the list adds nothing", range(590, 600), range(101, 600), seqs(range(590, 600))],
    ["a core restarted: its lines replace the list", range(590, 600), range(1, 20), seqs(range(1, 20))],
  ])("%s", (_, current, incoming, expected) => {
    expect(seqs(mergeLogLines(current, incoming))).toEqual(expected);
  });

  it("gives back the same list when nothing changed, so nothing re-renders", () => {
    const current = range(1, 3);
    expect(mergeLogLines(current, [])).toBe(current);
    expect(mergeLogLines(current, range(1, 3))).toBe(current);
  });

  it.each([
    ["a merge past the cap drops the oldest", range(1, 1900), range(1401, 2300), 301, 2300],
    ["exactly at the cap keeps all", range(1, 1500), range(1001, 2000), 1, 2000],
    ["a restarted core's long list keeps its newest", range(5000, 5010), range(1, 2600), 601, 2600],
  ])("%s", (_, current, incoming, first, last) => {
    const merged = mergeLogLines(current, incoming);
    expect(merged).toHaveLength(LOG_CAP);
    expect([merged[0]?.seq, merged.at(-1)?.seq]).toEqual([first, last]);
  });
});

describe("reachesBack", () => {
  // A short answer of `count` events with ids from..to, after a list ending at 600.
  const answer = (count: number, oldestId: number | null, newestId: number | null, lines: LogLine[] = []) => ({ lines, count, oldestId, newestId });
  it.each([
    ["holds the last line shown", answer(50, 571, 620), true],
    ["starts right at it", answer(50, 600, 649), true],
    ["nothing new since it", answer(50, 551, 600), true],
    ["starts past it: events may have been missed", answer(50, 602, 651), false],
    ["all the core has, though past it", answer(12, 605, 616), true],
    ["no events at all", answer(0, null, null), true],
    ["the core's ids started again", answer(20, 1, 20), false],
    ["events without ids", answer(5, null, null), false],
    ["ids past it, but its newest line is older", answer(50, 590, 640, [line(30)]), false],
  ])("%s", (_, recent, expected) => {
    expect(reachesBack(recent, 50, 600)).toBe(expected);
  });
});

describe("filterLines", () => {
  const lines = [line(1, "info"), line(2, "warn"), line(3, "error"), line(4, "info")];
  it.each([
    ["all", [1, 2, 3, 4]],
    ["problems", [2, 3]],
  ] as const)("%s", (filter, expected) => {
    expect(seqs(filterLines(lines, filter))).toEqual(expected);
  });

  it("problems of a list without warnings or errors is empty", () => {
    expect(filterLines(range(1, 5), "problems")).toEqual([]);
  });
});

describe("groupByDay", () => {
  const now = local(12, 0, 0, 30).getTime();
  const labels = (lines: LogLine[], at = now) => groupByDay(lines, at).map((g) => [g.label, seqs(g.lines)]);

  it.each([
    [
      "today, yesterday and older days across midnight",
      [local(3, 9), local(10, 23, 59, 59), local(11, 0, 0, 0), local(11, 23, 59, 59), local(12, 0, 0, 0)],
      [["3月3日", [1]], ["3月10日", [2]], ["昨天", [3, 4]], ["今天", [5]]],
    ],
    ["one day", [local(12, 0, 0, 0), local(12, 0, 0, 10)], [["今天", [1, 2]]]],
    ["the same date of another month", [local(12, 8).setMonth(1), local(12, 8)], [["2月12日", [1]], ["今天", [2]]]],
  ])("%s", (_, times, expected) => {
    const lines = times.map((t, i) => line(i + 1, "info", iso(new Date(t))));
    expect(labels(lines)).toEqual(expected);
  });

  it("turns today into yesterday once the clock passes midnight", () => {
    const lines = [line(1, "info", iso(local(12, 23, 59)))];
    expect(labels(lines, local(12, 23, 59, 59).getTime())).toEqual([["今天", [1]]]);
    expect(labels(lines, local(13, 0, 0, 0).getTime())).toEqual([["昨天", [1]]]);
    expect(labels(lines, local(14, 0, 0, 0).getTime())).toEqual([["3月12日", [1]]]);
  });

  it("keeps undated lines with the line before them, and the order as given", () => {
    const lines = [line(1), line(2, "info", iso(local(11, 8))), line(3), line(4, "info", iso(local(12, 8))), line(5, "info", iso(local(11, 9)))];
    const groups = groupByDay(lines, now);
    expect(groups.map((g) => [g.label, seqs(g.lines)])).toEqual([
      ["", [1]],
      ["昨天", [2, 3]],
      ["今天", [4]],
      ["昨天", [5]],
    ]);
    // A day that comes back keeps its groups' keys apart.
    expect(new Set(groups.map((g) => g.key)).size).toBe(4);
  });

  it("keeps a group's key when its oldest lines are cut", () => {
    const lines = [local(11, 8), local(11, 9), local(12, 8)].map((t, i) => line(i + 1, "info", iso(t)));
    const before = groupByDay(lines, now).map((g) => g.key);
    const after = groupByDay(lines.slice(1), now).map((g) => g.key);
    expect(after).toEqual(before);
  });
});

describe("clockText", () => {
  it.each([
    [iso(local(12, 9, 5, 7)), "09:05:07"],
    [iso(local(12, 23, 59, 59)), "23:59:59"],
    [null, ""],
    ["soon", ""],
  ])("%s gives %j", (at, text) => {
    expect(clockText(at)).toBe(text);
  });
});

describe("exportedText", () => {
  const MIB = 1024 * 1024;
  it.each([
    [3.4 * MIB, "3 MB"],
    [3.6 * MIB, "4 MB"],
    [512 * 1024, "512 KB"],
    [100, "1 KB"],
    [1.25 * 1024 * MIB, "1.3 GB"],
    [0, "0 MB"],
    ["3565158", "0 MB"],
    [null, "0 MB"],
  ])("a package of %j bytes: %s", (size, shown) => {
    expect(exportedText(size)).toBe(`${shown}。需要时发给客服，不发也没关系。`);
  });
});
