// The panel's access to host commands and events. `bridgeHost` serves it
// inside the desktop host; the preview has its own (preview.ts).
import { subscribe, type QlmBridge } from "../../shared/bridge";

export type CorePhase = "starting" | "ready" | "restarting" | "failed" | "stopped";

export interface CoreStatus {
  phase: CorePhase | string;
  restarts: number;
  message: string | null;
}

export type UpdateChannel = "stable" | "beta";

export interface ShellInfo {
  version: string;
  os: string;
  autostart: boolean;
  update_channel: UpdateChannel;
}

export interface UpdateInfo {
  version: string;
  notes?: string | null;
}

export interface Connectivity {
  offline: boolean;
}

export interface HostApi {
  coreState(): Promise<CoreStatus>;
  // Each `on…` subscribes at once and gives the function that ends it.
  onCoreState(callback: (state: CoreStatus) => void): () => void;
  onChanged(callback: () => void): () => void;
  onNavigate(callback: (route: string) => void): () => void;
  info(): Promise<ShellInfo>;
  // Resolves with the login item's state after the change.
  setAutostart(enabled: boolean): Promise<boolean>;
  setUpdateChannel(channel: UpdateChannel): Promise<void>;
  checkUpdate(): Promise<UpdateInfo | null>;
  pendingUpdate(): Promise<UpdateInfo | null>;
  installUpdate(): Promise<void>;
  openUrl(url: string): Promise<void>;
  connectivity(): Promise<Connectivity>;
  onConnectivity(callback: (state: Connectivity) => void): () => void;
  retryConnect(): Promise<void>;
  revealFile(path: string): Promise<void>;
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

export function bridgeHost(bridge: QlmBridge): HostApi {
  const invoke = <T = unknown>(command: string, args?: Record<string, unknown>) =>
    bridge.invoke(command, args) as Promise<T>;

  return {
    async coreState() {
      return toCoreStatus(await invoke("core_state"));
    },

    onCoreState(callback) {
      return subscribe(bridge, "core://state", (payload) => callback(toCoreStatus(payload))).stop;
    },

    onChanged(callback) {
      return subscribe(bridge, "core://changed", () => callback()).stop;
    },

    // Listens for "navigate" before taking the pending route, so a route sent
    // in between is not lost; each "navigate" takes the pending route again,
    // which clears it.
    onNavigate(callback) {
      let stopped = false;
      const sub = subscribe<unknown>(bridge, "navigate", (route) => {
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

    info() {
      return invoke<ShellInfo>("shell_info");
    },

    setAutostart(enabled) {
      return invoke<boolean>("set_autostart", { enabled });
    },

    async setUpdateChannel(channel) {
      await invoke("set_update_channel", { channel });
    },

    async checkUpdate() {
      return (await invoke<UpdateInfo | null>("check_update")) ?? null;
    },

    async pendingUpdate() {
      return (await invoke<UpdateInfo | null>("pending_update")) ?? null;
    },

    async installUpdate() {
      await invoke("install_update");
    },

    // The opener code is loaded on first use.
    async openUrl(url) {
      const opener = await import("./opener");
      await opener.openUrl(bridge, url);
    },

    async connectivity() {
      const answer = await invoke<Partial<Connectivity> | null>("connectivity");
      return { offline: answer?.offline === true };
    },

    onConnectivity(callback) {
      return subscribe<Partial<Connectivity> | null>(bridge, "shell://connectivity", (payload) =>
        callback({ offline: payload?.offline === true }),
      ).stop;
    },

    async retryConnect() {
      await invoke("retry_connect");
    },

    async revealFile(path) {
      await invoke("reveal_file", { path });
    },
  };
}
