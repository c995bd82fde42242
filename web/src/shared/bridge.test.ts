import { afterEach, describe, expect, it } from "vitest";
import { installBridge, removeBridge } from "../test/fakeBridge";
import { invoke, listen } from "./bridge";
import { isHost } from "./isHost";

afterEach(removeBridge);

describe("isHost", () => {
  it("is false in a plain browser and true once the host's bridge is there", () => {
    expect(isHost()).toBe(false);
    installBridge(() => null);
    expect(isHost()).toBe(true);
    removeBridge();
    expect(isHost()).toBe(false);
  });
});

describe("bridge wrapper", () => {
  it("passes commands and their answers through", async () => {
    const host = installBridge((_, command) => (command === "shell_view" ? { view: { phase: "loading" } } : null));
    await expect(invoke("shell_view")).resolves.toEqual({ view: { phase: "loading" } });
    await invoke("set_autostart", { enabled: true });
    expect(host.commands()).toEqual([{ command: "shell_view", args: undefined }, { command: "set_autostart", args: { enabled: true } }]);
  });

  it("rejects with the host's own error value", async () => {
    installBridge(() => {
      throw "forbidden";
    });
    await expect(invoke("shell_view")).rejects.toBe("forbidden");
  });

  it("rejects outside the host instead of throwing synchronously", async () => {
    const pending = invoke("shell_view");
    await expect(pending).rejects.toThrow(/desktop host/);
    await expect(listen("core://state", () => {})).rejects.toThrow(/desktop host/);
  });

  it("delivers event payloads and hands back the unlisten function", async () => {
    const host = installBridge(() => null);
    const got: unknown[] = [];
    const unlisten = await listen<{ phase: string }>("shell://view", (view) => got.push(view.phase));
    host.emit("shell://view", { phase: "waiting" });
    expect(got).toEqual(["waiting"]);
    unlisten();
    expect(host.listening("shell://view")).toBe(0);
  });
});
