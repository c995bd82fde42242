// How a publishing task's state reads on the home and jobs pages.
import type { JobItem, JobState } from "../data/jobs";
import type { Tone } from "./components/tone";

export const JOB_STATES: Record<JobState, { label: string; tone: Tone }> = {
  queued: { label: "排队中", tone: "idle" },
  running: { label: "进行中", tone: "info" },
  waiting_user: { label: "等你点发布", tone: "warn" },
  verifying: { label: "需要验证", tone: "warn" },
  succeeded: { label: "已发布", tone: "ok" },
  failed: { label: "没发出去", tone: "danger" },
  manual: { label: "转人工", tone: "warn" },
  cancelled: { label: "已取消", tone: "muted" },
  unknown: { label: "结果待确认", tone: "warn" },
};

// A waiting task is published by hand within this window, else it turns manual.
export const PUBLISH_WINDOW_S = 1800;

export function jobDescription(job: Pick<JobItem, "state" | "message">): string {
  if (job.message) return job.message;
  switch (job.state) {
    case "queued":
      return "排队等待";
    case "running":
      return "正在打开发布页、填写内容";
    case "waiting_user":
      return "内容已填好，请核对后点「发布」";
    case "verifying":
      return "平台要求验证，请在浏览器里完成";
    default:
      return JOB_STATES[job.state].label;
  }
}

// The tasks that wait for the user count down to their deadline.
export const isWaiting = (state: JobState) => state === "waiting_user" || state === "verifying";
