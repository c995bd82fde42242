import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, fakeBridge, type Answer } from "../../test/fakeBridge";
import { bridgeHost } from "./host";
import { previewHost } from "./preview";

// A host API over a fake bridge, with the bridge's log and events.
function installHost(answers: Record<string, Answer> | Answer = {}) {
  const fake = fakeBridge(answers);
  return { ...fake, api: bridgeHost(fake.bridge) };
}

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  window.history.replaceState(null, "", "/");
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("openUrl", () => {
  it("asks the host's opener inside the host", async () => {
    const host = installHost(() => null);
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await host.api.openUrl("https://quillmarsh.com/help");
    expect(host.commands()).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://quillmarsh.com/help" } }]);
    expect(open).not.toHaveBeenCalled();
  });

  it("passes a refusal of the opener on to the caller", async () => {
    const host = installHost(() => {
      throw "not allowed";
    });
    await expect(host.api.openUrl("https://example.org/")).rejects.toBe("not allowed");
  });

  it("opens a new tab without opener in preview", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await previewHost().openUrl("https://quillmarsh.com/");
    expect(open).toHaveBeenCalledWith("https://quillmarsh.com/", "_blank", "noopener");
  });
});

describe("host.api.onNavigate", () => {
  it("listens for navigate before it takes the pending route", async () => {
    const host = installHost({ take_pending_route: () => "/accounts/a1" });
    const routes: string[] = [];
    host.api.onNavigate((r) => routes.push(r));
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
    const realListen = host.bridge.listen;
    host.bridge.listen = async (event, handler) => {
      await listening.promise;
      return realListen(event, handler);
    };
    const routes: string[] = [];
    host.api.onNavigate((r) => routes.push(r));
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
    const stop = host.api.onNavigate((r) => routes.push(r));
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
    installHost({ take_pending_route: () => "" }).api.onNavigate((r) => routes.push(r));
    await settle();
    installHost({}).api.onNavigate((r) => routes.push(r));
    await settle();
    expect(routes).toEqual([]);
  });
});

describe("subscriptions", () => {
  it("ends a subscription that is stopped before the host confirmed it", async () => {
    const host = installHost({});
    const seen: unknown[] = [];
    const stop = host.api.onCoreState((s) => seen.push(s));
    stop();
    await settle();
    host.emit("core://state", { phase: "ready", restarts: 0, message: null });
    expect(seen).toEqual([]);
    expect(host.listening("core://state")).toBe(0);
  });

  it("reads core states and connectivity leniently", async () => {
    const host = installHost({ core_state: () => ({ phase: "restarting", restarts: 2 }), connectivity: () => ({}) });
    await expect(host.api.coreState()).resolves.toEqual({ phase: "restarting", restarts: 2, message: null });
    await expect(host.api.connectivity()).resolves.toEqual({ offline: false });
    const states: unknown[] = [];
    const offline: boolean[] = [];
    host.api.onCoreState((s) => states.push(s));
    host.api.onConnectivity((c) => offline.push(c.offline));
    await settle();
    host.emit("core://state", { phase: "failed", restarts: 5, message: "后台服务意外停止" });
    host.emit("shell://connectivity", { offline: true });
    host.emit("shell://connectivity", null);
    expect(states).toEqual([{ phase: "failed", restarts: 5, message: "后台服务意外停止" }]);
    expect(offline).toEqual([true, false]);
  });

  it("is a no-op in preview", () => {
    const preview = previewHost();
    const stops = [preview.onCoreState(() => {}), preview.onChanged(() => {}), preview.onNavigate(() => {}), preview.onConnectivity(() => {})];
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
      shell_info: () => ({ version: "0.3.6", os: "linux", autostart: false, update_channel: "beta" }),
    });
    await expect(host.api.setAutostart(true)).resolves.toBe(false);
    await expect(host.api.setUpdateChannel("beta")).rejects.toBe("无效的更新渠道");
    await expect(host.api.checkUpdate()).resolves.toEqual({ version: "0.4.0", notes: "" });
    await expect(host.api.pendingUpdate()).resolves.toBeNull();
    await expect(host.api.info()).resolves.toMatchObject({ update_channel: "beta" });
    await host.api.retryConnect();
    await host.api.revealFile("/tmp/d.zip");
    await expect(host.api.installUpdate()).rejects.toBe("Command install_update not found");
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
    const preview = previewHost();
    await expect(preview.coreState()).resolves.toEqual({ phase: "ready", restarts: 0, message: null });
    await expect(preview.info()).resolves.toEqual({ version: "0.3.3", os: "linux", autostart: true, update_channel: "stable" });
    await expect(preview.setAutostart(false)).resolves.toBe(false);
    await preview.setUpdateChannel("beta");
    await expect(preview.info()).resolves.toMatchObject({ autostart: false, update_channel: "beta" });
    await expect(preview.pendingUpdate()).resolves.toBeNull();
    // Each preview remembers for itself.
    await expect(previewHost().info()).resolves.toMatchObject({ autostart: true, update_channel: "stable" });
  });

  it("finds no update after 800 ms", async () => {
    vi.useFakeTimers();
    let result: unknown = "pending";
    void previewHost().checkUpdate().then((r) => (result = r));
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
    await expect(previewHost().connectivity()).resolves.toEqual({ offline });
  });
});
