// The script that hands a notification's route to the console page
// (src/console/notification_open.js), filled in as the application does.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";

const template = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../../src/console/notification_open.js"), "utf8");
const EVENT = "quillmarsh:notification-open";

function deliver(route: string | null, handler?: (e: CustomEvent<{ route: string | null }>) => void) {
  const script = template
    .replace("__QLM_EVENT_NAME__", JSON.stringify(EVENT))
    .replace("__QLM_ROUTE__", JSON.stringify(route));
  const assign = vi.fn();
  const target = new EventTarget();
  const win = {
    location: { assign },
    dispatchEvent: (e: Event) => target.dispatchEvent(e),
  };
  const seen: unknown[] = [];
  target.addEventListener(EVENT, (e) => {
    seen.push((e as CustomEvent).detail);
    handler?.(e as CustomEvent<{ route: string | null }>);
  });
  new Function("window", script)(win);
  return { assign, seen };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("notification-open script", () => {
  it("goes to the route unless the page handles it", () => {
    const plain = deliver("/tasks/abc?x=1");
    expect(plain.seen).toEqual([{ route: "/tasks/abc?x=1" }]);
    expect(plain.assign).toHaveBeenCalledWith("/tasks/abc?x=1");

    const handled = deliver("/tasks/abc", (e) => e.preventDefault());
    expect(handled.seen).toEqual([{ route: "/tasks/abc" }]);
    expect(handled.assign).not.toHaveBeenCalled();
  });

  it("only tells the page when there is no route", () => {
    for (const route of [null, ""]) {
      const none = deliver(route);
      expect(none.seen).toEqual([{ route }]);
      expect(none.assign).not.toHaveBeenCalled();
    }
  });

  it("keeps its own failures to itself", () => {
    const script = template.replace("__QLM_EVENT_NAME__", JSON.stringify(EVENT)).replace("__QLM_ROUTE__", '"/a"');
    const noEvents = {};
    const assignThrows = {
      dispatchEvent: () => true,
      location: {
        assign: () => {
          throw new Error("navigation blocked");
        },
      },
    };
    for (const win of [noEvents, assignThrows]) expect(() => new Function("window", script)(win)).not.toThrow();
  });
});
