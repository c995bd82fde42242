import type { JobItem } from "../../data/jobs";
import type { DeviceStatus } from "../../data/status";
import { timeMs } from "../../services/json";

export function connectionTitle(status: Pick<DeviceStatus, "connection" | "team_name">): string {
  switch (status.connection) {
    case "online":
      return status.team_name ? `已连接「${status.team_name}」` : "已连接";
    case "connecting":
      return "正在连接溪石舟…";
    case "unknown":
      return "这台电脑未连接";
    default:
      return "连不上溪石舟，正在自动重试";
  }
}

export function connectionSubtitle(
  status: Pick<DeviceStatus, "connection" | "paused" | "update_required" | "device_name">,
): string {
  if (status.connection === "unknown") return "溪石舟没有响应，正在重新连接…";
  // Whatever the connection, the card must not promise tasks the core will not take.
  if (status.update_required) return `这台电脑：${status.device_name || "未命名"} · 暂时不能接收任务`;
  if (status.connection === "connecting") return "马上就好";
  if (status.paused) return "已暂停接收任务，正在进行的任务会继续完成";
  return status.connection === "online"
    ? `这台电脑：${status.device_name || "未命名"} · 正在接收任务`
    : "新任务会在溪石舟排队，连上后自动接收";
}

// Whether the core takes new tasks now.
export function receiving(status: Pick<DeviceStatus, "connection" | "paused" | "update_required">): boolean {
  return status.connection === "online" && !status.paused && !status.update_required;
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
