import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreRoutes, fakeBridge } from "../../../test/fakeBridge";
import { hostServices, ServicesProvider } from "../../services/services";
import { JOBS_POLL_MS, JobsPage } from "./JobsPage";
import { ON_BEAT } from "../../../test/time";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;

beforeEach(() => vi.useFakeTimers({ now: ON_BEAT }));

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container?.remove();
  vi.useRealTimers();
});

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = () => container.textContent ?? "";

describe("jobs page", () => {
  it("says it could not read the tasks until a retry reads them, and keeps them through a later failure", async () => {
    const core = { fail: true };
    const answer = (body: unknown) => () => {
      if (core.fail) throw { kind: "unavailable" };
      return body;
    };
    const h = fakeBridge({
      core_call: coreRoutes({
        "GET /v1/tasks": answer({ tasks: [{ job_id: "j1", platform: "weibo", title: "周末活动预告", state: "queued" }] }),
        "GET /v1/results?days=7": answer({ results: [] }),
        "GET /v1/status": answer({ state: "online" }),
      }),
    });
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() =>
      root!.render(
        <ServicesProvider services={hostServices(h.bridge)}>
          <JobsPage />
        </ServicesProvider>,
      ),
    );
    await tick();
    expect(text()).toContain("没能读取任务");
    expect(text()).toContain("溪石舟没有响应，请稍等片刻");
    // Nothing that claims there are no tasks.
    expect(text()).not.toMatch(/0 个|没有正在处理的任务|还没有处理过任务/);

    core.fail = false;
    const retry = [...container.querySelectorAll("button")].find((b) => b.textContent === "重试")!;
    act(() => retry.click());
    await tick();
    expect(text()).not.toContain("没能读取任务");
    expect(text()).toContain("周末活动预告");

    core.fail = true;
    const polls = () => h.commands("core_call").filter((c) => c.args?.path === "/v1/tasks").length;
    const before = polls();
    await tick(JOBS_POLL_MS);
    await tick(JOBS_POLL_MS);
    expect(polls()).toBe(before + 2);
    expect(text()).toContain("周末活动预告");
    expect(text()).not.toContain("没能读取任务");
  });
});
