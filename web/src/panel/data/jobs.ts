// Publishing tasks as the panel shows them, from the core's tasks, waiting
// entries and results; read by the frame's status, the home page and the
// jobs page.
import type { CoreClient } from "../services/core";
import { list, obj, text, time, type Json } from "../services/json";

export type JobState =
  | "queued"
  | "running"
  | "waiting_user"
  | "verifying"
  | "succeeded"
  | "failed"
  | "manual"
  | "cancelled"
  | "unknown";

export interface JobItem {
  id: string;
  platform: string;
  account_name: string | null;
  title: string;
  state: JobState;
  message: string | null;
  finished_at: string | null;
  deadline_at: string | null;
}

export interface JobsView {
  queued: JobItem[];
  running: JobItem[];
  recent: JobItem[];
}

export const WAITING_DEFAULT_MESSAGE = "内容已填好，请核对后点「发布」";

const NO_NAMES: ReadonlyMap<string, string> = new Map();

function taskState(state: unknown): JobState {
  switch (state) {
    case "queued":
      return "queued";
    case "waiting_for_you":
      return "waiting_user";
    case "human_verification":
      return "verifying";
    default:
      return "running";
  }
}

export function outcomeState(outcome: unknown): JobState {
  switch (outcome) {
    case "succeeded":
    case "success":
      return "succeeded";
    case "failed":
      return "failed";
    case "manual":
    case "manual_required":
      return "manual";
    case "cancelled":
    case "canceled":
      return "cancelled";
    default:
      return "unknown";
  }
}

// `names`: the page's account names, for tasks that give only an account id.
export function taskToJob(task: Json, waiting?: Json | null, names: ReadonlyMap<string, string> = NO_NAMES): JobItem {
  const accountId = text(task.account_id);
  return {
    id: text(task.job_id) ?? "",
    platform: text(task.platform) ?? "",
    account_name:
      text(waiting?.account_name) ?? text(task.account_name) ?? (accountId !== null ? (names.get(accountId) ?? null) : null),
    title: text(task.title) ?? "",
    state: taskState(task.state),
    message: text(waiting?.message),
    finished_at: null,
    deadline_at: time(waiting?.deadline_at) ?? time(task.deadline_at),
  };
}

export function waitingToJob(entry: Json): JobItem {
  const kind = text(entry.kind) ?? "";
  return {
    id: text(entry.job_id) ?? "",
    platform: text(entry.platform) ?? "",
    account_name: text(entry.account_name),
    title: text(entry.title) ?? "",
    state: kind.startsWith("human_verification") ? "verifying" : "waiting_user",
    message: text(entry.message),
    finished_at: null,
    deadline_at: time(entry.deadline_at),
  };
}

export function resultToJob(result: Json): JobItem {
  return {
    id: text(result.job_id) ?? "",
    platform: text(result.platform) ?? "",
    account_name: text(result.account_name),
    title: text(result.title) ?? "",
    state: outcomeState(result.outcome),
    message: null,
    finished_at: time(result.finished_at),
    deadline_at: null,
  };
}

// The first waiting entry of each job.
export function waitingByJob(waiting: Json[]): Map<string, Json> {
  const byJob = new Map<string, Json>();
  for (const w of waiting) {
    const id = text(w.job_id);
    if (id !== null && !byJob.has(id)) byJob.set(id, w);
  }
  return byJob;
}

// From the answers of GET /v1/tasks, /v1/results and /v1/status.
export function toJobsView(
  tasks: unknown,
  results: unknown,
  status: unknown,
  names: ReadonlyMap<string, string> = NO_NAMES,
): JobsView {
  const taskList = list(obj(tasks)?.tasks);
  const byJob = waitingByJob(list(obj(status)?.waiting_for_you));
  return {
    queued: taskList.filter((t) => t.state === "queued").map((t) => taskToJob(t, null, names)),
    running: taskList
      .filter((t) => t.state !== "queued")
      .map((t) => taskToJob(t, byJob.get(text(t.job_id) ?? ""), names)),
    recent: list(obj(results)?.results).map(resultToJob),
  };
}

export const tasksOf = (answer: unknown): unknown => obj(answer)?.tasks;

const id = encodeURIComponent;

export const jobsApi = (core: CoreClient) => ({
  async jobs(): Promise<JobsView> {
    const [tasks, results, status] = await Promise.all([
      core.call("GET", "/v1/tasks"),
      core.call("GET", "/v1/results?days=7"),
      core.call("GET", "/v1/status"),
    ]);
    await core.namesFor(tasksOf(tasks));
    return toJobsView(tasks, results, status, core.accountNames);
  },

  focusJob(jobId: string): Promise<unknown> {
    return core.call("POST", `/v1/jobs/${id(jobId)}/focus`);
  },
});
