import { describe, expect, it } from "vitest";
import { resultToJob, taskToJob, waitingToJob } from "./jobs";

const T1 = "2025-03-10T08:00:00Z";
const T2 = "2025-03-10T09:30:00Z";

describe("jobs", () => {
  it.each([
    ["queued", "queued"],
    ["running", "running"],
    ["waiting_for_you", "waiting_user"],
    ["human_verification", "verifying"],
    ["uploading", "running"],
    [undefined, "running"],
  ])("task state %j -> %s", (state, job) => {
    expect(taskToJob({ job_id: "j", state }).state).toBe(job);
  });

  it("names the account from the waiting entry, the task, then the name cache", () => {
    const names = new Map([["a1", "缓存里的名字"]]);
    expect(taskToJob({ account_id: "a1", account_name: "任务里的名字" }, { account_name: "等待里的名字" }, names).account_name).toBe("等待里的名字");
    expect(taskToJob({ account_id: "a1", account_name: "任务里的名字" }, null, names).account_name).toBe("任务里的名字");
    expect(taskToJob({ account_id: "a1" }, null, names).account_name).toBe("缓存里的名字");
    expect(taskToJob({ account_id: "a2" }, null, names).account_name).toBeNull();
    expect(taskToJob({}).account_name).toBeNull();
  });

  it("takes the deadline from the waiting entry, else the task; an unreadable time counts as absent", () => {
    expect(taskToJob({ deadline_at: T1 }, { deadline_at: T2 }).deadline_at).toBe(T2);
    expect(taskToJob({ deadline_at: T1 }, { deadline_at: "soon" }).deadline_at).toBe(T1);
    expect(taskToJob({ deadline_at: "soon" }).deadline_at).toBeNull();
    expect(taskToJob({ deadline_at: T1 }).message).toBeNull();
  });

  it.each([
    ["human_verification", "verifying"],
    ["human_verification_sms", "verifying"],
    ["assisted_publish", "waiting_user"],
    [undefined, "waiting_user"],
  ])("waiting kind %j -> %s", (kind, state) => {
    const job = waitingToJob({ job_id: "j", platform: "x", account_name: null, title: "t", message: "m", kind, deadline_at: T1 });
    expect(job).toEqual({ id: "j", platform: "x", account_name: null, title: "t", state, message: "m", finished_at: null, deadline_at: T1 });
  });

  it.each([
    ["succeeded", "succeeded"],
    ["success", "succeeded"],
    ["failed", "failed"],
    ["manual", "manual"],
    ["manual_required", "manual"],
    ["cancelled", "cancelled"],
    ["canceled", "cancelled"],
    ["timeout", "unknown"],
    [undefined, "unknown"],
  ])("result outcome %j -> %s", (outcome, state) => {
    expect(resultToJob({ job_id: "r", outcome }).state).toBe(state);
  });

  it("maps a result without account or message", () => {
    expect(resultToJob({ job_id: "r", platform: "weibo", title: "t", outcome: "success", finished_at: T1 })).toEqual({
      id: "r",
      platform: "weibo",
      account_name: null,
      title: "t",
      state: "succeeded",
      message: null,
      finished_at: T1,
      deadline_at: null,
    });
  });
});
