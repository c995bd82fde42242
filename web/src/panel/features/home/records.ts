import type { JobItem } from "../../data/jobs";
import type { DeviceStatus } from "../../data/status";
import { timeMs } from "../../services/json";

export function connectionTitle(status: Pick<DeviceStatus, "connection" | "team_name">): string {
  switch (status.connection) {
    case "online":
      return status.team_name ? `已连接「${status.team_name}」` : "已连接";
    case "connecting":
      return "正在连接溪石舟…";
    default:
      return "连不上溪石舟，正在自动重试";
  }
}

export function connectionSubtitle(status: Pick<DeviceStatus, "connection" | "paused" | "device_name">): string {
  switch (status.connection) {
    case "online":
      return status.paused
        ? "已暂停接收任务，正在进行的任务会继续完成"
        : `这台电脑：${status.device_name || "未命名"} · 正在接收任务`;
    case "connecting":
      return "马上就好";
    default:
      return "新任务会在溪石舟排队，连上后自动接收";
  }
}

// Results since the start of today, local time.
export function todayCounts(jobs: readonly JobItem[], now: number): { done: number; failed: number } {
  const d = new Date(now);
  const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  let done = 0;
  let failed = 0;
  for (const job of jobs) {
    const at = timeMs(job.finished_at);
    if (at === null || at < midnight) continue;
    if (job.state === "succeeded") done++;
    else if (job.state === "failed") failed++;
  }
  return { done, failed };
}
