import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { coreRoutes, fakeBridge } from "../../../test/fakeBridge";
import { hostServices, ServicesProvider } from "../../services/services";
import { CoreProvider } from "../../state/CoreProvider";
import { HomePage } from "./HomePage";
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

// The home page over a core whose /v1/status answers `status`.
async function show(status: Record<string, unknown>) {
  const h = fakeBridge({
    core_state: () => ({ phase: "ready", restarts: 0, message: null }),
    core_call: coreRoutes({
      "GET /v1/status": () => status,
      "GET /v1/tasks": () => ({ tasks: [] }),
      "GET /v1/results?days=7": () => ({ results: [] }),
    }),
  });
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() =>
    root!.render(
      <ServicesProvider services={hostServices(h.bridge)}>
        <CoreProvider>
          <HomePage />
        </CoreProvider>
      </ServicesProvider>,
    ),
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const card = () => container.querySelector("section")!;
const cardLines = () => [...card().querySelectorAll("h1, p")].map((e) => e.textContent);
const cardButton = () => card().querySelector("button")?.textContent ?? null;
const HINT = "有新任务会自动填好内容，再提醒你核对";

describe("status card", () => {
  const team = { team: { name: "青禾" }, device: { name: "Mac" } };
  // The card never offers to pause, nor promises tasks, where the core takes
  // none; a core that takes them shows both.
  it.each([
    ["online", { state: "online" }, "已连接「青禾」", "这台电脑：Mac · 正在接收任务", "暂停接收", true],
    ["update required", { state: "update_required" }, "已连接「青禾」", "这台电脑：Mac · 暂时不能接收任务", null, false],
    ["update required while paused", { state: "update_required", paused: true }, "已连接「青禾」", "这台电脑：Mac · 暂时不能接收任务", null, false],
    ["offline, update required", { state: "offline", update_required: true }, "连不上溪石舟，正在自动重试", "这台电脑：Mac · 暂时不能接收任务", null, false],
  ])("%s", async (_, state, title, subtitle, button, hint) => {
    await show({ ...team, ...state });
    expect(cardLines()).toEqual([title, subtitle]);
    expect(cardButton()).toBe(button);
    expect(container.textContent!.includes(HINT)).toBe(hint);
  });
});
