// The sign-in page's access to the host, chosen once at start-up (main.tsx):
// over the bridge inside the desktop host, or the preview in a plain browser.
import { subscribe, type QlmBridge } from "../shared/bridge";
import { toShellView, type ShellView } from "./view";

export interface ShellInfo {
  view: ShellView;
  version: string;
  console_host: string;
}

export interface ShellApi {
  info(): Promise<ShellInfo>;
  // Subscribes at once; gives the function that ends the subscription.
  onView(callback: (view: ShellView) => void): () => void;
  signIn(): Promise<void>;
  cancel(): Promise<void>;
  retry(): Promise<void>;
  openLocal(): Promise<void>;
}

export function toShellInfo(value: unknown): ShellInfo {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    view: toShellView(v.view),
    version: typeof v.version === "string" ? v.version : "",
    console_host: typeof v.console_host === "string" ? v.console_host : "",
  };
}

export function hostShellApi(bridge: QlmBridge): ShellApi {
  const call = async (command: string, args?: Record<string, unknown>) => {
    await bridge.invoke(command, args);
  };
  return {
    async info() {
      return toShellInfo(await bridge.invoke("shell_view"));
    },
    onView(callback) {
      return subscribe(bridge, "shell://view", (payload) => callback(toShellView(payload))).stop;
    },
    signIn: () => call("auth_start"),
    cancel: () => call("auth_cancel"),
    retry: () => call("retry_connect"),
    openLocal: () => call("open_local", { route: "/" }),
  };
}

// The preview's canned views, by the query parameter "view". The host never
// passes query parameters; signed_in is not offered (it would show what
// loading shows).
const SIGNED_OUT: ShellView = { phase: "signed_out", message: null };
const CANNED: Record<string, ShellView> = {
  loading: { phase: "loading" },
  offline: { phase: "offline" },
  signed_out: SIGNED_OUT,
  starting: { phase: "starting" },
  waiting: {
    phase: "waiting",
    display_code: "K7QX2P",
    verification_uri: "https://app.quillmarsh.com/desktop/verify?code=K7QX2P",
    expires_in: 600,
  },
  cancelled: { phase: "cancelled", message: "核对码多次输错，这次登录已取消" },
  finishing: { phase: "finishing" },
};

export function previewView(search: string): ShellView {
  const name = new URLSearchParams(search).get("view");
  return (name !== null && Object.hasOwn(CANNED, name) ? CANNED[name] : undefined) ?? SIGNED_OUT;
}

// Outside the host: a canned view, no events, commands without effect.
export function previewShellApi(search: string): ShellApi {
  const done = async () => {};
  return {
    info: async () => ({ view: previewView(search), version: "preview", console_host: "" }),
    onView: () => () => {},
    signIn: done,
    cancel: done,
    retry: done,
    openLocal: done,
  };
}
