import type { QlmBridge } from "../shared/bridge";

// A stand-in for the injected host bridge that records each call.
export function installBridge(answer: (command: string, args?: Record<string, unknown>) => Promise<unknown> = async () => null) {
  const calls: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const bridge: QlmBridge = {
    invoke(command, args) {
      calls.push({ command, args });
      return answer(command, args);
    },
    async listen(event, handler) {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  window.__QLM_BRIDGE__ = bridge;
  return { calls, handlers };
}

export function removeBridge() {
  delete window.__QLM_BRIDGE__;
}

// A controllable "(prefers-color-scheme: dark)" media query.
export function installColorScheme(prefersDark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: prefersDark,
    media: "(prefers-color-scheme: dark)",
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return {
    set(dark: boolean) {
      query.matches = dark;
      listeners.forEach((l) => l());
    },
    listenerCount: () => listeners.size,
  };
}
