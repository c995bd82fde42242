import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, fakeBridge, type Answer } from "../test/fakeBridge";
import { installColorScheme } from "../test/media";
import { hostShellApi, previewShellApi, type ShellApi } from "./api";
import { ShellApp } from "./ShellApp";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let unmount: (() => void) | undefined;

afterEach(() => {
  unmount?.();
  unmount = undefined;
});

async function render(api: ShellApi) {
  installColorScheme(false);
  const el = document.createElement("div");
  document.body.append(el);
  const root = createRoot(el);
  await act(async () => root.render(<ShellApp api={api} />));
  unmount = () => {
    act(() => root.unmount());
    el.remove();
  };
  const button = (name: string) =>
    [...el.querySelectorAll("button")].find((b) => b.textContent?.trim() === name) ?? null;
  return {
    el,
    text: () => el.textContent ?? "",
    button,
    click: (name: string) => act(async () => button(name)!.click()),
  };
}

const view = (v: unknown): Answer => () => ({ view: v, version: "1.0.0", console_host: "app.example" });
const SIGNED_OUT = { phase: "signed_out", message: null };
const WAITING = { phase: "waiting", display_code: "K7QX2P", verification_uri: "https://a.example/v", expires_in: 600 };

describe("ShellApp in the host", () => {
  it("subscribes, asks for the view without waiting, and follows the events", async () => {
    const host = fakeBridge({ shell_view: view(SIGNED_OUT) });
    const page = await render(hostShellApi(host.bridge));
    expect(host.log).toEqual([{ listen: "shell://view" }, { command: "shell_view", args: undefined }]);
    expect(page.text()).toContain("登录溪石舟");
    await act(async () => host.emit("shell://view", WAITING));
    expect(page.el.querySelector('[aria-label="核对码"]')?.textContent).toBe("K7QX2P");
    await act(async () => host.emit("shell://view", { phase: "something new" }));
    expect(page.text()).toBe("");
    expect(page.el.querySelector("img")).not.toBeNull();
  });

  it("keeps an event's view over an answer that arrives after it", async () => {
    const answer = deferred();
    const host = fakeBridge({ shell_view: () => answer.promise });
    const page = await render(hostShellApi(host.bridge));
    expect(page.text()).toContain("正在打开溪石舟…");
    await act(async () => host.emit("shell://view", { phase: "starting" }));
    await act(async () => answer.resolve({ view: SIGNED_OUT, version: "1", console_host: "" }));
    expect(page.text()).toContain("正在准备登录…");
  });

  it("stays on loading when the host refuses the view", async () => {
    const host = fakeBridge({});
    const page = await render(hostShellApi(host.bridge));
    expect(page.text()).toBe("正在打开溪石舟…");
  });

  it("sends each button's command and ends the subscription when unmounted", async () => {
    const host = fakeBridge({
      shell_view: view({ phase: "offline" }),
      retry_connect: () => null,
      open_local: () => null,
      auth_start: () => null,
      auth_cancel: () => null,
    });
    const page = await render(hostShellApi(host.bridge));
    await page.click("立即重试");
    await page.click("这台电脑");
    await act(async () => host.emit("shell://view", WAITING));
    await page.click("重新打开浏览器");
    await page.click("取消");
    expect(host.commands().slice(1)).toEqual([
      { command: "retry_connect", args: undefined },
      { command: "open_local", args: { route: "/" } },
      { command: "auth_start", args: undefined },
      { command: "auth_cancel", args: undefined },
    ]);
    unmount?.();
    unmount = undefined;
    expect(host.listening("shell://view")).toBe(0);
  });

  it("disables the primary button while a call is pending and drops a second click", async () => {
    for (const [phase, label] of [
      [SIGNED_OUT, "在浏览器中登录"],
      [{ phase: "cancelled", message: "核对码多次输错，这次登录已取消" }, "重新开始"],
    ] as const) {
      const pending = deferred();
      const host = fakeBridge({ shell_view: view(phase), auth_start: () => pending.promise });
      const page = await render(hostShellApi(host.bridge));
      await page.click(label);
      expect(page.button(label)!.disabled, label).toBe(true);
      // Not through the disabled attribute: the click handler itself refuses.
      await act(async () => page.button(label)!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
      expect(page.button("这台电脑")!.disabled).toBe(false);
      await act(async () => pending.reject("forbidden"));
      expect(page.button(label)!.disabled, label).toBe(false);
      expect(host.commands("auth_start")).toHaveLength(1);
      // Failures are not shown.
      expect(page.text()).not.toContain("forbidden");
      unmount?.();
      unmount = undefined;
    }
  });

  it("never disables the waiting phase's buttons", async () => {
    const pending = deferred();
    const host = fakeBridge({ shell_view: view(WAITING), auth_start: () => pending.promise });
    const page = await render(hostShellApi(host.bridge));
    await page.click("重新打开浏览器");
    await page.click("重新打开浏览器");
    expect(page.button("重新打开浏览器")!.disabled).toBe(false);
    expect(page.button("取消")!.disabled).toBe(false);
    expect(host.commands("auth_start")).toHaveLength(2);
    // A cancel while busy carries the flag into the next phase.
    await act(async () => host.emit("shell://view", SIGNED_OUT));
    expect(page.button("在浏览器中登录")!.disabled).toBe(true);
    await act(async () => pending.resolve(null));
    expect(page.button("在浏览器中登录")!.disabled).toBe(false);
  });
});

describe("ShellApp in preview", () => {
  it.each([
    ["", "登录溪石舟"],
    ["?view=waiting", "K7QX2P"],
    ["?view=cancelled", "核对码多次输错，这次登录已取消"],
    ["?view=offline", "网络中断，正在重试"],
    ["?view=signed_in", "登录溪石舟"],
    ["?view=nonsense", "登录溪石舟"],
    ["?view=toString", "登录溪石舟"],
  ])("%j shows %s, and its buttons do nothing", async (search, shown) => {
    const page = await render(previewShellApi(search));
    expect(page.text()).toContain(shown);
    for (const b of page.el.querySelectorAll("button")) await act(async () => b.click());
    expect(page.text()).toContain(shown);
  });
});
