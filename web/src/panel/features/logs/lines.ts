// What the logs page does with its lines: merging each poll into what it
// shows, the filter, and the grouping by day.
import { formatBytes } from "../../ui/format";
import type { LogLine } from "./records";

export const LOG_CAP = 2000;

// Adds the lines of a poll to the lines shown. The core lists its newest
// events oldest first; only lines past the last one shown are new. When the
// poll ends below that (the core's event ids started again), its lines
// replace the list.
export function mergeLogLines(current: LogLine[], incoming: LogLine[], cap: number = LOG_CAP): LogLine[] {
  if (incoming.length === 0) return current;
  const last = current.at(-1)?.seq ?? -Infinity;
  const fresh = incoming.filter((l) => l.seq > last).sort((a, b) => a.seq - b.seq);
  if (fresh.length === 0) {
    if ((incoming.at(-1)?.seq ?? last) < last) return incoming.slice(-cap);
    return current.length > cap ? current.slice(-cap) : current;
  }
  return current.concat(fresh).slice(-cap);
}

// A poll's answer: its lines, and what tells whether it reaches back to the
// last line shown.
export interface RecentLines {
  lines: LogLine[];
  // Events the core listed, lines or not.
  count: number;
  // The smallest and greatest event ids among them; null without any.
  oldestId: number | null;
  newestId: number | null;
}

// Whether the newest `asked` events hold every event after the line with
// seq `last`, so that merging them gives what merging the full window would:
// they reach back to it (or are all the core has), and nothing in them looks
// like the core's ids started again below it (which the full window decides).
export function reachesBack(recent: RecentLines, asked: number, last: number): boolean {
  if (recent.count === 0) return true;
  if (recent.newestId === null || recent.oldestId === null || recent.newestId < last) return false;
  if ((recent.lines.at(-1)?.seq ?? last) < last) return false;
  return recent.count < asked || recent.oldestId <= last;
}

export type LogFilter = "all" | "problems";

export function filterLines(lines: LogLine[], filter: LogFilter): LogLine[] {
  return filter === "all" ? lines : lines.filter((l) => l.level !== "info");
}

export interface DayGroup {
  key: string;
  // "今天", "昨天", "3月8日"; empty for lines before any dated one.
  label: string;
  lines: LogLine[];
}

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;

export function dayLabel(at: Date, now: number): string {
  const today = new Date(now);
  if (dayKey(at) === dayKey(today)) return "今天";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (dayKey(at) === dayKey(yesterday)) return "昨天";
  return `${at.getMonth() + 1}月${at.getDate()}日`;
}

// Consecutive lines of one local calendar day, in their order. A line whose
// time does not parse stays with the line before it. Keys stay the same
// while lines are added at the end or cut from the front.
export function groupByDay(lines: LogLine[], now: number): DayGroup[] {
  const groups: DayGroup[] = [];
  const repeats = new Map<string, number>();
  let day: string | null = null;
  let group: DayGroup | null = null;
  for (const line of lines) {
    const t = line.at === null ? NaN : Date.parse(line.at);
    if (!Number.isFinite(t)) {
      if (group === null) {
        group = { key: "undated", label: "", lines: [] };
        groups.push(group);
      }
      day ??= "";
      group.lines.push(line);
      continue;
    }
    const at = new Date(t);
    if (group === null || dayKey(at) !== day) {
      day = dayKey(at);
      // A day can come back when the core's order is off; its key stays unique.
      const n = repeats.get(day) ?? 0;
      repeats.set(day, n + 1);
      group = { key: n === 0 ? day : `${day}#${n}`, label: dayLabel(at, now), lines: [] };
      groups.push(group);
    }
    group.lines.push(line);
  }
  return groups;
}

const two = (n: number) => String(n).padStart(2, "0");

// The line's local time as HH:MM:SS; empty when it has none.
export function clockText(at: string | null): string {
  const t = at === null ? NaN : Date.parse(at);
  if (!Number.isFinite(t)) return "";
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The description of the toast after an export.
export function exportedText(sizeBytes: unknown): string {
  return `${formatBytes(typeof sizeBytes === "number" ? sizeBytes : NaN)}。需要时发给客服，不发也没关系。`;
}
