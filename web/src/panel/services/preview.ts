// The panel outside the desktop host (an ordinary browser, for development):
// canned host answers, and a development core on the loopback address.
import { CoreError, type CoreCall } from "./core";
import type { HostApi, UpdateChannel } from "./host";

export interface PreviewEnv {
  // The page's query string, read for "offline".
  search: () => string;
  open: (url: string) => void;
}

const browserEnv = (): PreviewEnv => ({
  search: () => window.location.search,
  open: (url) => void window.open(url, "_blank", "noopener"),
});

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const noop = () => () => {};

export function previewHost(env: PreviewEnv = browserEnv()): HostApi {
  // What the preview remembers of the host's settings.
  const memory = { autostart: true, update_channel: "stable" as UpdateChannel };
  return {
    coreState: async () => ({ phase: "ready", restarts: 0, message: null }),
    onCoreState: noop,
    onChanged: noop,
    onNavigate: noop,
    info: async () => ({ version: "0.3.3", os: "linux", ...memory }),
    async setAutostart(enabled) {
      memory.autostart = enabled;
      return enabled;
    },
    async setUpdateChannel(channel) {
      memory.update_channel = channel;
    },
    async checkUpdate() {
      await delay(800);
      return null;
    },
    pendingUpdate: async () => null,
    installUpdate: async () => {},
    openUrl: async (url) => env.open(url),
    connectivity: async () => ({ offline: new URLSearchParams(env.search()).get("offline") === "1" }),
    onConnectivity: noop,
    retryConnect: async () => {},
    revealFile: async () => {},
  };
}

// The development core of the preview.
export const PREVIEW_CORE = "http://127.0.0.1:47821";
const PREVIEW_TOKEN = "dev";

export function previewCoreCall(fetchFn: typeof fetch = (...args) => fetch(...args)): CoreCall {
  return async (method, path, body) => {
    const headers: Record<string, string> = { Authorization: `Bearer ${PREVIEW_TOKEN}` };
    const init: RequestInit = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res: Response;
    let raw: string;
    try {
      res = await fetchFn(PREVIEW_CORE + path, init);
      raw = await res.text();
    } catch {
      throw new CoreError({ kind: "unavailable" });
    }
    let parsed: unknown = null;
    if (raw !== "") {
      try {
        parsed = JSON.parse(raw);
      } catch {
        throw new CoreError({ kind: "bad_response" });
      }
    }
    if (res.status < 200 || res.status > 299) throw new CoreError({ kind: "status", code: res.status, body: parsed });
    return parsed;
  };
}
