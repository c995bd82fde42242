import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, removeBridge } from "../test/fakes";
import { deferred, installHost } from "../test/hostFake";
import { hostApi } from "./hostApi";

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("hostApi.openUrl", () => {
  it("asks the host's opener inside the host", async () => {
    const { calls } = installBridge();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await hostApi.openUrl("https://quillmarsh.com/help");
    expect(calls).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://quillmarsh.com/help" } }]);
    expect(open).not.toHaveBeenCalled();
  });

  it("passes a refusal of the opener on to the caller", async () => {
    installBridge(async () => {
      throw "not allowed";
    });
    await expect(hostApi.openUrl("https://example.org/")).rejects.toBe("not allowed");
  });

  it("opens a new tab without opener in preview", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await hostApi.openUrl("https://quillmarsh.com/");
    expect(open).toHaveBeenCalledWith("https://quillmarsh.com/", "_blank", "noopener");
  });
});

describe("hostApi.onNavigate", () => {
  it("listens for navigate before it takes the pending route", async () => {
    const host = installHost({ take_pending_route: () => "/accounts/a1" });
    const routes: string[] = [];
    hostApi.onNavigate((r) => routes.push(r));
    await settle();
    expect(host.log).toEqual([{ listen: "navigate" }, { command: "take_pending_route", args: undefined }]);
    expect(routes).toEqual(["/accounts/a1"]);
  });

  it("does not lose a route sent while it subscribes", async () => {
    // The host's state: one pending route slot, and "navigate" sent to whoever listens.
    let pending: string | null = null;
    const host = installHost({
      take_pending_route: () => {
        const r = pending;
        pending = null;
        return r;
      },
    });
    const listening = deferred<void>();
    const realListen = window.__QLM_BRIDGE__!.listen;
    window.__QLM_BRIDGE__!.listen = async (event, handler) => {
      await listening.promise;
      return realListen(event, handler);
    };
    const routes: string[] = [];
    hostApi.onNavigate((r) => routes.push(r));
    await settle();
    // The host shows the window at a route while the page is still subscribing.
    pending = "/logs";
    host.emit("navigate", "/logs");
    listening.resolve();
    await settle();
    expect(routes).toEqual(["/logs"]);
  });

  it("passes every navigate on and takes the pending route again; empty answers are not routes", async () => {
    const host = installHost({ take_pending_route: () => null });
    const routes: string[] = [];
    const stop = hostApi.onNavigate((r) => routes.push(r));
    await settle();
    host.emit("navigate", "/jobs");
    host.emit("navigate", "/");
    expect(routes).toEqual(["/jobs", "/"]);
    expect(host.commands("take_pending_route")).toHaveLength(3);
    stop();
    host.emit("navigate", "/logs");
    expect(routes).toEqual(["/jobs", "/"]);
    expect(host.listening("navigate")).toBe(0);
  });

  it("ignores an empty pending route and a host that cannot take it", async () => {
    const routes: string[] = [];
    installHost({ take_pending_route: () => "" });
    hostApi.onNavigate((r) => routes.push(r));
    await settle();
    installHost({});
    hostApi.onNavigate((r) => routes.push(r));
    await settle();
    expect(routes).toEqual([]);
  });
});

describe("subscriptions", () => {
  it("ends a subscription that is stopped before the host confirmed it", async () => {
    const host = installHost({});
    const seen: unknown[] = [];
    const stop = hostApi.onCoreState((s) => seen.push(s));
    stop();
    await settle();
    host.emit("core://state", { phase: "ready", restarts: 0, message: null });
    expect(seen).toEqual([]);
    expect(host.listening("core://state")).toBe(0);
  });

  it("reads core states and connectivity leniently", async () => {
    const host = installHost({ core_state: () => ({ phase: "restarting", restarts: 2 }), connectivity: () => ({}) });
    await expect(hostApi.coreState()).resolves.toEqual({ phase: "restarting", restarts: 2, message: null });
    await expect(hostApi.connectivity()).resolves.toEqual({ offline: false });
    const states: unknown[] = [];
    const offline: boolean[] = [];
    hostApi.onCoreState((s) => states.push(s));
    hostApi.onConnectivity((c) => offline.push(c.offline));
    await settle();
    host.emit("core://state", { phase: "failed", restarts: 5, message: "后台服务意外停止" });
    host.emit("shell://connectivity", { offline: true });
    host.emit("shell://connectivity", null);
    expect(states).toEqual([{ phase: "failed", restarts: 5, message: "后台服务意外停止" }]);
    expect(offline).toEqual([true, false]);
  });

  it("is a no-op in preview", () => {
    const stops = [hostApi.onCoreState(() => {}), hostApi.onChanged(() => {}), hostApi.onNavigate(() => {}), hostApi.onConnectivity(() => {})];
    for (const stop of stops) expect(stop()).toBeUndefined();
  });
});

describe("host commands", () => {
  it("sends the documented arguments and passes answers and failures on", async () => {
    const host = installHost({
      set_autostart: () => false,
      set_update_channel: () => {
        throw "无效的更新渠道";
      },
      check_update: () => ({ version: "0.4.0", notes: "" }),
      pending_update: () => null,
      retry_connect: () => null,
      reveal_file: () => null,
      shell_info: () => ({ version: "0.3.6", os: "macos", autostart: false, update_channel: "beta" }),
    });
    await expect(hostApi.setAutostart(true)).resolves.toBe(false);
    await expect(hostApi.setUpdateChannel("beta")).rejects.toBe("无效的更新渠道");
    await expect(hostApi.checkUpdate()).resolves.toEqual({ version: "0.4.0", notes: "" });
    await expect(hostApi.pendingUpdate()).resolves.toBeNull();
    await expect(hostApi.info()).resolves.toMatchObject({ update_channel: "beta" });
    await hostApi.retryConnect();
    await hostApi.revealFile("/tmp/d.zip");
    await expect(hostApi.installUpdate()).rejects.toBe("Command install_update not found");
    expect(host.commands().map((c) => [c.command, c.args])).toEqual([
      ["set_autostart", { enabled: true }],
      ["set_update_channel", { channel: "beta" }],
      ["check_update", undefined],
      ["pending_update", undefined],
      ["shell_info", undefined],
      ["retry_connect", undefined],
      ["reveal_file", { path: "/tmp/d.zip" }],
      ["install_update", undefined],
    ]);
  });
});

describe("preview", () => {
  it("answers from canned values and remembers the settings", async () => {
    await expect(hostApi.coreState()).resolves.toEqual({ phase: "ready", restarts: 0, message: null });
    await expect(hostApi.info()).resolves.toEqual({ version: "0.3.3", os: "macos", autostart: true, update_channel: "stable" });
    await expect(hostApi.setAutostart(false)).resolves.toBe(false);
    await hostApi.setUpdateChannel("beta");
    await expect(hostApi.info()).resolves.toMatchObject({ autostart: false, update_channel: "beta" });
    await expect(hostApi.pendingUpdate()).resolves.toBeNull();
    await hostApi.setAutostart(true);
    await hostApi.setUpdateChannel("stable");
  });

  it("finds no update after 800 ms", async () => {
    vi.useFakeTimers();
    let result: unknown = "pending";
    void hostApi.checkUpdate().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(799);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeNull();
  });

  it.each([
    ["?offline=1", true],
    ["?offline=0", false],
    ["?offline=true", false],
    ["", false],
  ])("is offline for %j: %s", async (search, offline) => {
    window.history.replaceState(null, "", "/" + search);
    await expect(hostApi.connectivity()).resolves.toEqual({ offline });
  });
});
