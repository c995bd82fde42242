import type { QlmBridge } from "../shared/bridge";

export type Entry = { command: string; args?: Record<string, unknown> } | { listen: string };

type Answer = (args: Record<string, unknown>) => unknown;

// A host bridge for the panel's tests: answers commands from a table (a
// missing command is rejected as the host rejects unknown ones), records
// commands and subscriptions in order, and lets a test emit events.
export function installHost(answers: Record<string, Answer> = {}) {
  const log: Entry[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: QlmBridge = {
    async invoke(command, args) {
      log.push({ command, args });
      const answer = answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(args ?? {});
    },
    async listen(event, handler) {
      log.push({ listen: event });
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  window.__QLM_BRIDGE__ = bridge;
  return {
    log,
    answers,
    emit(event: string, payload?: unknown) {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },
    listening: (event: string) => handlers.get(event)?.size ?? 0,
    commands: (name?: string) =>
      log.filter((e): e is { command: string; args?: Record<string, unknown> } => "command" in e && (!name || e.command === name)),
  };
}

// Answers `core_call` by "METHOD path"; a thrown value becomes the rejection.
export function coreRoutes(routes: Record<string, (body: unknown) => unknown>): Answer {
  return (args) => {
    const key = `${args.method} ${args.path}`;
    const route = routes[key];
    if (!route) throw { kind: "status", code: 404, body: null };
    return route(args.body);
  };
}

// A promise with its resolve and reject at hand.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
