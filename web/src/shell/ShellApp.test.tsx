import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { installBridge, removeBridge } from "../test/fakeBridge";
import { installColorScheme } from "../test/media";
import { ShellApp } from "./ShellApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function render() {
  installColorScheme(false);
  const el = document.createElement("div");
  document.body.append(el);
  const root = createRoot(el);
  act(() => root.render(<ShellApp />));
  return { el, unmount: () => act(() => root.unmount()) };
}

afterEach(removeBridge);

describe("ShellApp", () => {
  it("reports once that it rendered when inside the host", async () => {
    const host = installBridge(() => {
      throw "forbidden";
    });
    const page = render();
    await act(async () => {});
    expect(host.commands().map((c) => c.command)).toEqual(["shell_view"]);
    expect(page.el.textContent).toContain("溪石舟");
    page.unmount();
  });

  it("calls nothing in preview", () => {
    const page = render();
    expect(page.el.querySelector("img")?.getAttribute("src")).toBe("/brand/logo-mark-192.png");
    expect(page.el.textContent).toContain("正在打开溪石舟…");
    page.unmount();
  });
});
