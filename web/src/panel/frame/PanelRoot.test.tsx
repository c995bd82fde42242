import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreRoutes, deferred, fakeBridge, type Answer } from "../../test/fakeBridge";
import { waitFor } from "../../test/wait";
import { hostServices, ServicesProvider, type Services } from "../services/services";
import { CoreProvider, STATUS_LATE_MS, STATUS_POLL_MS, useCore } from "../state/CoreProvider";
import { startingDetail, startingTitle } from "./CoreStartingScreen";
import { PanelRoot } from "./PanelRoot";
import { ON_BEAT } from "../../test/time";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;
// The services of the page under test; `host()` makes them.
let services: Services | undefined;

function render(node: ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(<ServicesProvider services={services!}>{node}</ServicesProvider>));
}

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = () => container.textContent ?? "";

beforeEach(() => {
  vi.useFakeTimers({ now: ON_BEAT });
  window.history.replaceState(null, "", "/");
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container?.remove();
  services = undefined;
  vi.useRealTimers();
});

const PAIRED = { state: "online", tray: "green", device: { name: "运营部的电脑" } };

// A host whose core answers /v1/status with whatever `core.status` holds;
// `core.fail` makes the status request fail.
function host(extra: Record<string, Answer> = {}) {
  const core = { status: PAIRED as unknown, fail: false };
  const h = fakeBridge({
    core_state: () => ({ phase: "ready", restarts: 0, message: null }),
    take_pending_route: () => null,
    core_call: coreRoutes({
      "GET /v1/status": () => {
        if (core.fail) throw { kind: "unavailable" };
        return core.status;
      },
      "GET /v1/tasks": () => ({ tasks: [] }),
      "GET /v1/pair": () => ({ state: "pending", user_code: "ABCD1234" }),
    }),
    ...extra,
  });
  services = hostServices(h.bridge);
  return { ...h, core, statusPolls: () => h.commands("core_call").filter((c) => c.args?.path === "/v1/status").length };
}

function Probe() {
  const { core, status, unreachable } = useCore();
  return <p>{`${core.phase}/${core.restarts}/${status ? "status" : "none"}/${unreachable}`}</p>;
}

describe("CoreProvider", () => {
  it("keeps a core://state event that came before the first core_state answer", async () => {
    const first = deferred<unknown>();
    const h = host({ core_state: () => first.promise });
    render(
      <CoreProvider>
        <Probe />
      </CoreProvider>,
    );
    await tick();
    expect(text()).toMatch(/^starting\/0\//);
    h.emit("core://state", { phase: "ready", restarts: 0, message: null });
    await tick();
    first.resolve({ phase: "restarting", restarts: 1, message: null });
    await tick();
    expect(text()).toMatch(/^ready\/0\//);
  });

  it("takes the first core_state answer when no event came, and every event after it", async () => {
    const h = host({ core_state: () => ({ phase: "restarting", restarts: 4, message: null }) });
    render(
      <CoreProvider>
        <Probe />
      </CoreProvider>,
    );
    await tick();
    expect(text()).toBe("restarting/4/status/false");
    h.emit("core://state", { phase: "ready", restarts: 4, message: null });
    await tick();
    expect(text()).toBe("ready/4/status/false");
  });

  it("stays on its initial state when core_state is not answered", async () => {
    host({ core_state: () => Promise.reject("Command core_state not found") });
    render(
      <CoreProvider>
        <Probe />
      </CoreProvider>,
    );
    await tick();
    expect(text()).toBe("starting/0/status/false");
  });

  it("polls every 2 s, at once on core://changed, and marks a failed poll unreachable", async () => {
    const h = host();
    render(
      <CoreProvider>
        <Probe />
      </CoreProvider>,
    );
    await tick();
    expect(h.statusPolls()).toBe(1);
    await tick(2000);
    expect(h.statusPolls()).toBe(2);
    h.emit("core://changed");
    await tick();
    expect(h.statusPolls()).toBe(3);
    h.core.fail = true;
    await tick(2000);
    expect(text()).toBe("ready/0/status/true");
  });

  it("useCore outside the provider throws", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("CoreProvider missing");
    spy.mockRestore();
  });
});

describe("PanelRoot", () => {
  const app = () => (
    <CoreProvider>
      <PanelRoot />
    </CoreProvider>
  );
  const nav = () => container.querySelectorAll("nav button").length;

  it("shows nothing until the first status, then the panel", async () => {
    const gate = deferred<unknown>();
    const h = host();
    h.core.status = gate.promise;
    render(app());
    await tick();
    expect(text()).toBe("");
    gate.resolve(PAIRED);
    await tick();
    expect(nav()).toBe(5);
  });

  it("shows the start-up screen while the core is not ready", async () => {
    host({ core_state: () => ({ phase: "restarting", restarts: 3, message: null }) });
    render(app());
    await tick();
    expect(text()).toContain("溪石舟没有响应，正在重新启动");
    expect(text()).toContain("已经自动重试 3 次。");
  });

  it("shows the start-up screen when the first poll fails, and keeps the panel on later failures", async () => {
    const h = host();
    h.core.fail = true;
    render(app());
    await tick();
    expect(text()).toContain("溪石舟没有响应");
    h.core.fail = false;
    await tick(2000);
    expect(nav()).toBe(5);
    h.core.fail = true;
    await tick(2000);
    await tick(2000);
    expect(nav()).toBe(5);
    expect(text()).toContain("运营部的电脑");
  });

  it("shows the status as not known while polls fail or go unanswered, and the last one only once they work again", async () => {
    const h = host();
    render(app());
    await tick();
    const card = () => [...container.querySelectorAll("main section:first-child :is(h1, p, button)")].map((e) => e.textContent);
    const side = () => container.querySelector('[data-testid="device-state"]')!.textContent;
    const connected = ["已连接", "这台电脑：运营部的电脑 · 正在接收任务", "暂停接收"];
    const unknown = ["这台电脑未连接", "溪石舟没有响应，正在重新连接…"];
    expect([card(), side()]).toEqual([connected, "在线运营部的电脑"]);

    h.core.fail = true;
    await tick(STATUS_POLL_MS);
    expect([card(), side()]).toEqual([unknown, "未连接运营部的电脑"]);
    h.core.fail = false;
    await tick(STATUS_POLL_MS);
    expect([card(), side()]).toEqual([connected, "在线运营部的电脑"]);

    // A core that stopped answering: its poll neither ends nor fails for a long while.
    const hung = deferred<unknown>();
    h.core.status = hung.promise;
    await tick(STATUS_POLL_MS + STATUS_LATE_MS);
    expect([card(), side()]).toEqual([unknown, "未连接运营部的电脑"]);
    hung.resolve(PAIRED);
    await tick();
    expect([card(), side()]).toEqual([connected, "在线运营部的电脑"]);
  });

  it("shows the pairing screen with the revoked note for a revoked computer", async () => {
    const h = host();
    h.core.status = { state: "revoked" };
    render(app());
    await tick();
    expect(text()).toContain("连接到溪石舟");
    expect(text()).toContain("已在控制台里断开这台电脑。需要继续用的话，重新连接即可。");
    await tick();
    expect(container.querySelector('[aria-label="配对码 A B C D - 1 2 3 4"]')).not.toBeNull();
  });

  it("follows the pending route and navigate events", async () => {
    // The page learns of hash changes through "hashchange", which the DOM sends on its own clock.
    vi.useRealTimers();
    const current = () => container.querySelector('[aria-current="page"]')?.textContent;
    const h = host({ take_pending_route: () => "/accounts/acc_1" });
    render(app());
    await act(() => waitFor(() => expect(current()).toBe("账号")));
    expect(window.location.hash).toBe("#/accounts/acc_1");
    h.emit("navigate", "/logs");
    await act(() => waitFor(() => expect(current()).toBe("日志")));
    expect(window.location.hash).toBe("#/logs");
  });
});

describe("start-up screen texts", () => {
  const core = (phase: string, restarts = 0, message: string | null = null) => ({ phase, restarts, message });
  it.each([
    [core("starting"), false, "正在启动…", "稍等片刻，会自动继续。"],
    [core("restarting", 3), false, "溪石舟没有响应，正在重新启动", "已经自动重试 3 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。"],
    [core("restarting", 2), false, "溪石舟没有响应，正在重新启动", "稍等片刻，会自动继续。"],
    [core("failed", 5), false, "没能启动", "请重新安装溪石舟。"],
    [core("failed", 5, "找不到后台服务程序"), true, "没能启动", "找不到后台服务程序"],
    [core("ready"), true, "溪石舟没有响应", "稍等片刻，会自动继续。"],
    [core("ready"), false, "正在启动…", "稍等片刻，会自动继续。"],
    [core("stopped", 7), true, "溪石舟没有响应", "已经自动重试 7 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。"],
  ])("%j, unreachable %s", (state, unreachable, title, detail) => {
    expect(startingTitle(state, unreachable)).toBe(title);
    expect(startingDetail(state)).toBe(detail);
  });
});
