import { describe, expect, it } from "vitest";
import type { JobItem } from "../../data/jobs";
import { recentJobs } from "./records";

const job = (id: string, finished_at: string | null): JobItem => ({
  id,
  platform: "weibo",
  account_name: null,
  title: "",
  state: "succeeded",
  message: null,
  finished_at,
  deadline_at: null,
});

describe("recentJobs", () => {
  const now = Date.parse("2025-03-14T02:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const DAY = 86_400_000;

  it("keeps the last 7 × 24 hours to the second, newest first", () => {
    const jobs = [
      job("seven-days", ago(7 * DAY)),
      job("too-old", ago(7 * DAY + 1000)),
      job("hour", ago(3_600_000)),
      job("unreadable", "yesterday"),
      job("none", null),
      job("minute", ago(60_000)),
      job("two-days", ago(2 * DAY)),
    ];
    expect(recentJobs(jobs, now).map((j) => j.id)).toEqual(["minute", "hour", "two-days", "seven-days"]);
  });

  it("orders by time, not by text, across zone offsets", () => {
    const jobs = [job("earlier", "2025-03-14T09:00:00+08:00"), job("later", "2025-03-14T01:30:00Z")];
    expect(recentJobs(jobs, now).map((j) => j.id)).toEqual(["later", "earlier"]);
  });
});
