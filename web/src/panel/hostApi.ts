// The panel's access to host commands and events; in a plain browser each
// method falls back to its preview behaviour.
import { invoke, listen, type Unlisten } from "../shared/bridge";
import { isHost } from "../shared/isHost";

export type CorePhase = "starting" | "ready" | "restarting" | "failed" | "stopped";

export interface CoreStatus {
  phase: CorePhase | string;
  restarts: number;
  message: string | null;
}

export interface ShellInfo {
  version: string;
  os: string;
  autostart: boolean;
  update_channel: UpdateChannel;
}

export type UpdateChannel = "stable" | "beta";

export interface UpdateInfo {
  version: string;
  notes?: string | null;
}

export interface Connectivity {
  offline: boolean;
}

export const STARTING: CoreStatus = { phase: "starting", restarts: 0, message: null };

// Reads a core-state payload, tolerating missing members.
export function toCoreStatus(value: unknown): CoreStatus {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    phase: typeof v.phase === "string" ? v.phase : "starting",
    restarts: typeof v.restarts === "number" ? v.restarts : 0,
    message: typeof v.message === "string" ? v.message : null,
  };
}

// Subscribes to a host event and hands back a plain unsubscribe function, so
// callers need not wait for the subscription. A failed subscription is a
// no-op; an unsubscribe that comes before the subscription settles ends it
// as soon as it does.
function subscribe<T>(event: string, handler: (payload: T) => void): { ready: Promise<void>; stop: () => void } {
  if (!isHost()) return { ready: Promise.resolve(), stop: () => {} };
  let stopped = false;
  let unlisten: Unlisten | null = null;
  const ready = listen<T>(event, (payload) => {
    if (!stopped) handler(payload);
  }).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    () => {},
  );
  return {
    ready,
    stop: () => {
      stopped = true;
      unlisten?.();
      unlisten = null;
    },
  };
}

// What the preview remembers of the host's settings.
const preview = { autostart: true, update_channel: "stable" as UpdateChannel };

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export const hostApi = {
  async coreState(): Promise<CoreStatus> {
    if (!isHost()) return { phase: "ready", restarts: 0, message: null };
    return toCoreStatus(await invoke("core_state"));
  },

  onCoreState(callback: (state: CoreStatus) => void): () => void {
    return subscribe("core://state", (payload) => callback(toCoreStatus(payload))).stop;
  },

  onChanged(callback: () => void): () => void {
    return subscribe("core://changed", () => callback()).stop;
  },

  // Listens for "navigate" before taking the pending route, so a route sent
  // in between is not lost; each "navigate" takes the pending route again,
  // which clears it.
  onNavigate(callback: (route: string) => void): () => void {
    if (!isHost()) return () => {};
    let stopped = false;
    const sub = subscribe<unknown>("navigate", (route) => {
      if (typeof route === "string") callback(route);
      invoke("take_pending_route").catch(() => {});
    });
    sub.ready
      .then(() => invoke<unknown>("take_pending_route"))
      .then((route) => {
        if (!stopped && typeof route === "string" && route !== "") callback(route);
      })
      .catch(() => {});
    return () => {
      stopped = true;
      sub.stop();
    };
  },

  async info(): Promise<ShellInfo> {
    if (!isHost()) return { version: "0.3.3", os: "macos", ...preview };
    return invoke<ShellInfo>("shell_info");
  },

  async setAutostart(enabled: boolean): Promise<boolean> {
    if (!isHost()) {
      preview.autostart = enabled;
      return enabled;
    }
    return invoke<boolean>("set_autostart", { enabled });
  },

  async setUpdateChannel(channel: UpdateChannel): Promise<void> {
    if (!isHost()) {
      preview.update_channel = channel;
      return;
    }
    await invoke("set_update_channel", { channel });
  },

  async checkUpdate(): Promise<UpdateInfo | null> {
    if (!isHost()) {
      await delay(800);
      return null;
    }
    return (await invoke<UpdateInfo | null>("check_update")) ?? null;
  },

  async pendingUpdate(): Promise<UpdateInfo | null> {
    if (!isHost()) return null;
    return (await invoke<UpdateInfo | null>("pending_update")) ?? null;
  },

  async installUpdate(): Promise<void> {
    if (!isHost()) return;
    await invoke("install_update");
  },

  // The opener code is loaded on first use.
  async openUrl(url: string): Promise<void> {
    if (!isHost()) {
      window.open(url, "_blank", "noopener");
      return;
    }
    const opener = await import("./opener");
    await opener.openUrl(url);
  },

  async connectivity(): Promise<Connectivity> {
    if (!isHost()) return { offline: new URLSearchParams(window.location.search).get("offline") === "1" };
    const answer = await invoke<Partial<Connectivity> | null>("connectivity");
    return { offline: answer?.offline === true };
  },

  onConnectivity(callback: (state: Connectivity) => void): () => void {
    return subscribe<Partial<Connectivity> | null>("shell://connectivity", (payload) =>
      callback({ offline: payload?.offline === true }),
    ).stop;
  },

  async retryConnect(): Promise<void> {
    if (!isHost()) return;
    await invoke("retry_connect");
  },

  async revealFile(path: string): Promise<void> {
    if (!isHost()) return;
    await invoke("reveal_file", { path });
  },
};

export type HostApi = typeof hostApi;
