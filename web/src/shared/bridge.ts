// The page side of the host bridge. The host injects `window.__QLM_BRIDGE__`
// at document start; pages reach native code only through it.

export type Unlisten = () => void;

export interface QlmBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __QLM_BRIDGE__?: QlmBridge;
  }
}

export function hostBridge(): QlmBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__QLM_BRIDGE__;
}

function requireBridge(): QlmBridge {
  const bridge = hostBridge();
  if (!bridge) throw new Error("not running inside the desktop host");
  return bridge;
}

// Calls a host command. Rejects with the host's error value when the command
// fails, and with an Error outside the host.
export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await requireBridge().invoke(command, args)) as T;
}

// Subscribes to a host event; resolves with the function that ends the
// subscription.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return requireBridge().listen(event, (payload) => handler(payload as T));
}

// Subscribes to a host event and hands back a plain unsubscribe function, so
// callers need not wait for the subscription. A failed subscription is a
// no-op; an unsubscribe that comes before the subscription settles ends it
// as soon as it does.
export function subscribe<T>(bridge: QlmBridge, event: string, handler: (payload: T) => void) {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  const ready = bridge
    .listen(event, (payload) => {
      if (!stopped) handler(payload as T);
    })
    .then(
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
