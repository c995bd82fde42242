// The device status the whole panel follows: the frame polls it; the pages
// read it from the frame.
import type { CoreClient } from "../services/core";
import { list, obj, text, type Json } from "../services/json";
import { subjectLabel, withSubject } from "./platforms";
import { taskToJob, tasksOf, waitingByJob, waitingToJob, WAITING_DEFAULT_MESSAGE, type JobItem } from "./jobs";

// "unknown": the last poll failed or is overdue; the panel sets it, the core never says it.
export type Connection = "online" | "connecting" | "offline" | "unknown";
export type Attention = "none" | "waiting_user" | "needs_action";

export interface DeviceStatus {
  paired: boolean;
  revoked: boolean;
  team_name: string | null;
  device_name: string | null;
  connection: Connection;
  paused: boolean;
  update_required: boolean;
  attention: Attention;
  attention_text: string | null;
  current_jobs: JobItem[];
  counts: { queued: number; expired_accounts: number };
}

const PAIRED_STATES = new Set(["connecting", "online", "offline", "paused", "update_required", "stopping"]);

function connectionOf(state: unknown): Connection {
  if (state === "online" || state === "paused" || state === "update_required") return "online";
  if (state === "connecting") return "connecting";
  return "offline";
}

function attentionOf(tray: unknown): Attention {
  if (tray === "red") return "needs_action";
  if (tray === "yellow") return "waiting_user";
  return "none";
}

function attentionText(attention: Attention, entries: Json[], waiting: Json[]): string | null {
  if (attention === "none") return null;
  const [entry] = entries;
  const first = entry ? text(entry.message) : null;
  if (first !== null) return first;
  const [w] = waiting;
  if (w === undefined) return null;
  const platform = text(w.platform);
  const label = subjectLabel(platform, text(w.account_name), text(w.title));
  return withSubject(label, text(w.message) ?? WAITING_DEFAULT_MESSAGE, platform);
}

// From the answers of GET /v1/status and GET /v1/tasks.
export function toDeviceStatus(status: unknown, tasks: unknown, names?: ReadonlyMap<string, string>): DeviceStatus {
  const s = obj(status) ?? {};
  const state = s.state;
  const attention = attentionOf(s.tray);
  const entries = list(s.attention);
  const waiting = list(s.waiting_for_you);
  const taskList = list(obj(tasks)?.tasks);
  const byJob = waitingByJob(waiting);

  const current = taskList
    .filter((t) => t.state !== "queued")
    .map((t) => taskToJob(t, byJob.get(text(t.job_id) ?? ""), names));
  const listed = new Set(current.map((j) => j.id));
  for (const w of waiting) {
    const id = text(w.job_id) ?? "";
    if (listed.has(id)) continue;
    listed.add(id);
    current.push(waitingToJob(w));
  }

  return {
    paired: typeof state === "string" && PAIRED_STATES.has(state),
    revoked: state === "revoked",
    team_name: text(obj(s.team)?.name),
    device_name: text(obj(s.device)?.name),
    connection: connectionOf(state),
    paused: s.paused === true || state === "paused",
    update_required: s.update_required === true || state === "update_required",
    attention,
    attention_text: attentionText(attention, entries, waiting),
    current_jobs: current,
    counts: {
      queued: taskList.filter((t) => t.state === "queued").length,
      expired_accounts: entries.filter((e) => e.code === "login_expired").length,
    },
  };
}

const NO_TASKS = { tasks: [] };

export const statusApi = (core: CoreClient) => ({
  // GET /v1/status and /v1/tasks at once; a failed task list counts as empty.
  async status(): Promise<DeviceStatus> {
    const [status, tasks] = await Promise.all([
      core.call("GET", "/v1/status"),
      core.call("GET", "/v1/tasks").catch(() => NO_TASKS),
    ]);
    await core.namesFor(tasksOf(tasks));
    return toDeviceStatus(status, tasks, core.accountNames);
  },
});
