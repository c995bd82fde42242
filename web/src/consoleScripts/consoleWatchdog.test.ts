// The console watchdog (src/console/console_watchdog.js, compiled into the
// application) run against a stand-in window on Vitest's fake clock.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const ORIGIN = "https://app.quillmarsh.com";
const source = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../../src/console/console_watchdog.js"), "utf8").replace(
  '"__CONSOLE_ORIGIN__"',
  JSON.stringify(ORIGIN),
);

type Listener = (event: unknown) => void;

// Session storage shared by the documents of one tab.
class TabStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
}

interface PageOptions {
  storage?: unknown;
  origin?: string;
  framed?: boolean;
  readyState?: string;
  body?: () => unknown;
}

// One document of the tab: the watchdog's window, its listeners and its
// reloads.
function openDocument({ storage = new TabStorage(), origin = ORIGIN, framed = false, readyState = "loading", body }: PageOptions = {}) {
  const listeners = new Map<string, Listener[]>();
  const reload = vi.fn();
  const win: Record<string, unknown> = {
    location: { origin, reload },
    addEventListener(type: string, fn: Listener) {
      listeners.set(type, [...(listeners.get(type) ?? []), fn]);
    },
    document: {
      readyState,
      get body() {
        return body ? body() : emptyBody();
      },
    },
  };
  Object.defineProperty(win, "sessionStorage", {
    get() {
      if (storage instanceof Error) throw storage;
      return storage;
    },
  });
  win.top = framed ? {} : win;
  const run = () => new Function("window", source)(win);
  run();
  const fire = (type: string, event: unknown) => (listeners.get(type) ?? []).forEach((fn) => fn(event));
  return { win, run, reload, listeners, fire };
}

function emptyBody() {
  return { innerText: "  \n ", textContent: "", querySelector: () => null };
}

const chunkScript = (src: string) => ({ target: { tagName: "SCRIPT", src }, error: undefined, message: "" });

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("console watchdog", () => {
  it("watches only top documents of the console origin, once each", () => {
    for (const options of [{ framed: true }, { origin: "qlm://localhost" }, { origin: "https://evil.example" }]) {
      const page = openDocument(options);
      expect(page.listeners.size).toBe(0);
      expect(page.win.__qlmWatchdog).toBeUndefined();
    }
    const page = openDocument();
    expect(page.win.__qlmWatchdog).toBe(true);
    page.run();
    expect(page.listeners.get("error")).toHaveLength(1);
  });

  it("reloads on a failed code chunk, and only on one", () => {
    const failures: [string, unknown, boolean][] = [
      ["script of /_next/static/", chunkScript(`${ORIGIN}/_next/static/chunks/app-1.js`), true],
      ["stylesheet of /_next/static/", { target: { tagName: "LINK", href: `${ORIGIN}/_next/static/css/a.css` } }, true],
      ["other script, even with a chunk error", { ...chunkScript(`${ORIGIN}/other.js`), error: { name: "ChunkLoadError" } }, false],
      ["image", { target: { tagName: "IMG", src: `${ORIGIN}/_next/static/x.png` } }, false],
      ["ChunkLoadError", { target: {}, error: { name: "ChunkLoadError", message: "Loading chunk 742 failed." } }, true],
      ["message only", { target: {}, message: "Uncaught Error: loading css chunk app/main-1.css failed" }, true],
      ["dynamic import", { target: {}, error: new TypeError("Failed to fetch dynamically imported module: x") }, true],
      ["Safari's wording", { target: {}, message: "Importing a module script failed." }, true],
      ["Firefox's wording", { target: {}, error: "error loading dynamically imported module" }, true],
      ["no chunk name", { target: {}, message: "Loading chunk  failed" }, false],
      ["ordinary error", { target: {}, error: new Error("x is undefined"), message: "x is undefined" }, false],
      ["hostile error", { target: {}, error: { get name() { throw new Error("no"); } } }, false],
    ];
    for (const [what, event, reloads] of failures) {
      const page = openDocument();
      page.fire("error", event);
      expect(page.reload, what).toHaveBeenCalledTimes(reloads ? 1 : 0);
    }
    const rejected = openDocument();
    rejected.fire("unhandledrejection", { reason: null });
    rejected.fire("unhandledrejection", { reason: new Error("network down") });
    expect(rejected.reload).not.toHaveBeenCalled();
    rejected.fire("unhandledrejection", { reason: { name: "ChunkLoadError", message: "Loading chunk 9 failed." } });
    expect(rejected.reload).toHaveBeenCalledTimes(1);
  });

  it("reloads at most once in 30 s, across documents", () => {
    const storage = new TabStorage();
    const first = openDocument({ storage });
    first.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
    expect(first.reload).toHaveBeenCalledTimes(1);
    expect(storage.getItem("qlm-shell-reload-at")).toBe(String(Date.now()));

    // The reloaded document fails again 10 s later: no second reload.
    vi.advanceTimersByTime(10_000);
    const second = openDocument({ storage });
    second.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
    expect(second.reload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(19_999);
    second.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
    expect(second.reload).not.toHaveBeenCalled();
    // 30 s after the first.
    vi.advanceTimersByTime(1);
    second.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
    expect(second.reload).toHaveBeenCalledTimes(1);

    // Storage holding something else counts as no reload yet.
    const odd = new TabStorage();
    odd.setItem("qlm-shell-reload-at", "soon");
    const third = openDocument({ storage: odd });
    third.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
    expect(third.reload).toHaveBeenCalledTimes(1);
  });

  it("never reloads when the tab cannot remember the reload", () => {
    const denied = Object.assign(new Error("The operation is insecure."), { name: "SecurityError" });
    const full = {
      getItem: () => null,
      setItem: () => {
        throw Object.assign(new Error("quota"), { name: "QuotaExceededError" });
      },
    };
    for (const storage of [denied, full]) {
      for (let documentIndex = 0; documentIndex < 3; documentIndex++) {
        const page = openDocument({ storage });
        page.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
        vi.advanceTimersByTime(31_000);
        page.fire("error", chunkScript(`${ORIGIN}/_next/static/a.js`));
        expect(page.reload).not.toHaveBeenCalled();
      }
    }
  });

  it("reloads a page that stays blank at the third check after its load", () => {
    const page = openDocument();
    vi.advanceTimersByTime(60_000);
    expect(page.reload).not.toHaveBeenCalled(); // nothing before the load event
    page.fire("load", {});
    vi.advanceTimersByTime(24_999);
    expect(page.reload).not.toHaveBeenCalled(); // checks at 15 and 20 s
    vi.advanceTimersByTime(1);
    expect(page.reload).toHaveBeenCalledTimes(1); // and at 25 s

    // Still blank: the next three checks fall within 30 s and are refused; the
    // count starts again and the check after 30 s more reloads.
    vi.advanceTimersByTime(15_000);
    expect(page.reload).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(15_000);
    expect(page.reload).toHaveBeenCalledTimes(2);
  });

  it("counts blank checks only in a row, and never calls a picture blank", () => {
    let body: unknown = emptyBody();
    const page = openDocument({ readyState: "complete", body: () => body });
    vi.advanceTimersByTime(20_000); // two blank checks
    body = { innerText: "工作台", querySelector: () => null };
    vi.advanceTimersByTime(5_000); // not blank: the count is 0 again
    body = emptyBody();
    vi.advanceTimersByTime(10_000);
    expect(page.reload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(5_000);
    expect(page.reload).toHaveBeenCalledTimes(1);

    const picture = openDocument({
      readyState: "complete",
      body: () => ({ innerText: "", querySelector: (s: string) => (s.includes("img") ? {} : null) }),
    });
    const noBody = openDocument({ readyState: "complete", body: () => null });
    vi.advanceTimersByTime(25_000);
    expect(noBody.reload).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(120_000);
    expect(picture.reload).not.toHaveBeenCalled();
  });

  it("takes the body's text content where it has no rendered text", () => {
    const page = openDocument({
      readyState: "complete",
      body: () => ({ textContent: " 加载中 ", querySelector: () => null }),
    });
    vi.advanceTimersByTime(60_000);
    expect(page.reload).not.toHaveBeenCalled();
  });
});
