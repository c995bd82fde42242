import { bridgeCoreCall, CoreClient } from "../panel/services/core";
import type { QlmBridge } from "../shared/bridge";

export type Entry = { command: string; args?: Record<string, unknown> } | { listen: string };

export type Answer = (args: Record<string, unknown>, command: string) => unknown;

export type FakeBridge = ReturnType<typeof fakeBridge>;

// The tests' one stand-in for the host bridge. Commands are answered from a
// table (a missing command is rejected as the host rejects unknown ones) or,
// given one function, all by it; a thrown value becomes the rejection.
// Commands and subscriptions are logged in order, and a test can emit events.
export function fakeBridge(given: Record<string, Answer> | Answer = {}) {
  // The table a test may change; with one function it stays empty.
  const answers: Record<string, Answer> = typeof given === "function" ? {} : given;
  const log: Entry[] = [];
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: QlmBridge = {
    async invoke(command, args) {
      log.push({ command, args });
      const answer = typeof given === "function" ? given : answers[command];
      if (!answer) throw `Command ${command} not found`;
      return answer(args ?? {}, command);
    },
    async listen(event, handler) {
      log.push({ listen: event });
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  return {
    bridge,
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

// Puts a fake bridge where the host injects the real one.
export function installBridge(answers?: Record<string, Answer> | Answer): FakeBridge {
  const fake = fakeBridge(answers);
  window.__QLM_BRIDGE__ = fake.bridge;
  return fake;
}

export function removeBridge(): void {
  delete window.__QLM_BRIDGE__;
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

// A core client whose `core_call` goes through a fake bridge.
export function fakeCore(answers: Record<string, Answer> | Answer = {}) {
  const host = fakeBridge(answers);
  return { host, core: new CoreClient(bridgeCoreCall(host.bridge)) };
}

// What a promise rejected with; fails the test when it resolved.
export async function failure(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (err) {
    return err;
  }
  throw new Error("expected a failure");
}
