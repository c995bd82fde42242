import type { JobItem } from "../../data/jobs";
import { timeMs } from "../../services/json";

export const RECENT_DAYS = 7;
const DAY_MS = 24 * 60 * 60 * 1000;

// Finished within the last 7 × 24 h, newest first.
export function recentJobs(jobs: readonly JobItem[], now: number): JobItem[] {
  const since = now - RECENT_DAYS * DAY_MS;
  return jobs
    .map((job) => ({ job, at: timeMs(job.finished_at) }))
    .filter((e): e is { job: JobItem; at: number } => e.at !== null && e.at >= since)
    .sort((a, b) => b.at - a.at)
    .map((e) => e.job);
}
