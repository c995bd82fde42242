import { describe, expect, it } from "vitest";
import { coreRoutes, failure, fakeCore } from "../../test/fakeBridge";
import { CoreError } from "../services/core";
import { jobsApi } from "./jobs";
import { statusApi } from "./status";

describe("statusApi", () => {
  const ONLINE = { state: "online", tray: "green" };

  it("status counts a failed task list as empty but fails with the status", async () => {
    const { host, core } = fakeCore({
      core_call: coreRoutes({
        "GET /v1/status": () => ONLINE,
        "GET /v1/tasks": () => {
          throw { kind: "unavailable" };
        },
      }),
    });
    await expect(statusApi(core).status()).resolves.toMatchObject({ paired: true, current_jobs: [], counts: { queued: 0 } });

    host.answers.core_call = coreRoutes({ "GET /v1/tasks": () => ({ tasks: [] }) });
    expect(((await failure(statusApi(core).status())) as CoreError).detail).toMatchObject({ kind: "status", code: 404 });
  });
});

describe("jobsApi", () => {
  it("jobs fails when any of its three requests fails", async () => {
    const { host, core } = fakeCore({
      core_call: coreRoutes({
        "GET /v1/tasks": () => ({ tasks: [{ job_id: "j1", state: "queued" }, { job_id: "j2", state: "waiting_for_you" }] }),
        "GET /v1/results?days=7": () => ({ results: [{ job_id: "r1", outcome: "success" }] }),
        "GET /v1/status": () => ({ waiting_for_you: [{ job_id: "j2", message: "请核对" }, { job_id: "j3" }] }),
      }),
    });
    const view = await jobsApi(core).jobs();
    expect(view.queued.map((j) => j.id)).toEqual(["j1"]);
    // Unlike the device status, no waiting entry without a task.
    expect(view.running.map((j) => [j.id, j.message])).toEqual([["j2", "请核对"]]);
    expect(view.recent.map((j) => [j.id, j.state])).toEqual([["r1", "succeeded"]]);

    host.answers.core_call = coreRoutes({ "GET /v1/tasks": () => ({ tasks: [] }), "GET /v1/status": () => ({}) });
    await expect(jobsApi(core).jobs()).rejects.toBeInstanceOf(CoreError);
  });

  it("puts the job id into the path percent-encoded", async () => {
    const { host, core } = fakeCore({ core_call: () => ({}) });
    await jobsApi(core).focusJob("j 1");
    expect(host.commands("core_call").map((c) => c.args)).toEqual([{ method: "POST", path: "/v1/jobs/j%201/focus", body: null }]);
  });
});
