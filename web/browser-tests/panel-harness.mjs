// Opens the built pages in Chromium in either of their two modes, the
// panel's answered by a fixture core:
// - preview: no host bridge; the panel's requests to the development core are
//   routed to the fixture. The app's policy refuses connections to that
//   address before any routing could see them, so panel previews come from a
//   server whose policy also lets the page connect to the development core
//   (as a development server, which sends no policy at all, would). A page
//   opened without a core (the sign-in page) gets the app's exact policy.
// - host: a fake bridge is put in place before the page loads; it records
//   every command and subscription, answers `core_call` from the fixture
//   (through an exposed function) and the host commands from its own state,
//   rejects on demand, and lets the test emit events.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { fakeHost, HOST_DEFAULTS } from "./fake-host.mjs";
import { PREVIEW_CORE } from "./fixture-core.mjs";
import { collectProblems, serveDist, watchProblems } from "./serve.mjs";
import { WAIT_MS } from "./timeouts.mjs";

const CHROMIUM = process.env.QLM_CHROMIUM ?? "/usr/bin/chromium";
// Set to a directory to keep a screenshot of every page checked.
const SHOTS = process.env.QLM_SHOTS_DIR;

// Chromium with a throw-away profile, its waits bounded by WAIT_MS.
export async function launchChromium() {
  const profile = mkdtempSync(join(tmpdir(), "qlm-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: WAIT_MS,
    viewport: { width: 960, height: 640 },
    locale: "zh-CN",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function startHarness() {
  const strict = await serveDist();
  const preview = await serveDist({ connect: [PREVIEW_CORE] });
  const browser = await launchChromium();
  const { context } = browser;
  return {
    strict,
    preview,
    open: (path, options) => openPanel({ context, strict, preview }, path, options),
    async close() {
      await browser.close();
      await strict.close();
      await preview.close();
    },
  };
}

// Makes `new Date()`, `Date()` and `Date.now()` give the time `t` until
// window.__setClock moves it; timers run as usual.
function fixDate(t) {
  const RealDate = Date;
  let now = t;
  function FixedDate(...args) {
    if (new.target === undefined) return new RealDate(now).toString();
    return Reflect.construct(RealDate, args.length > 0 ? args : [now], new.target);
  }
  Object.setPrototypeOf(FixedDate, RealDate);
  FixedDate.prototype = RealDate.prototype;
  FixedDate.now = () => now;
  globalThis.Date = FixedDate;
  window.__setClock = (ms) => (now = ms);
}

// `clock` (ms since the epoch): the page's clock stands still there (timers
// still run) until the test moves it (setClock), for exact countdowns and day lines.
async function openPanel(servers, path, { mode, core, host = {}, colorScheme = "light", userAgent, clock }) {
  const page = await servers.context.newPage();
  await page.emulateMedia({ colorScheme });
  // Per page: Playwright's own clock holds the whole context, pages opened later too.
  if (clock !== undefined) await page.addInitScript(fixDate, clock);
  if (userAgent) {
    await page.addInitScript((ua) => Object.defineProperty(Navigator.prototype, "userAgent", { get: () => ua }), userAgent);
  }
  const problems = await watchProblems(page);

  let origin = servers.strict.origin;
  if (mode === "preview" && core) {
    origin = servers.preview.origin;
    await page.route(`${PREVIEW_CORE}/**`, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const body = req.postData() ? JSON.parse(req.postData()) : null;
      const answer = await core.handle(req.method(), url.pathname + url.search, body, req.headers());
      if (answer.unavailable) return route.abort("connectionrefused");
      await route.fulfill({
        status: answer.status,
        headers: { "Access-Control-Allow-Origin": "*", "Content-Type": "application/json" },
        body: answer.body === undefined ? "" : JSON.stringify(answer.body),
      });
    });
  } else if (mode === "host") {
    if (core) await page.exposeFunction("__qlmFixtureCore", (method, path, body) => core.handle(method, path, body));
    await page.addInitScript(fakeHost, { ...HOST_DEFAULTS, ...host });
  }

  const response = await page.goto(origin + path);
  return {
    page,
    response,
    problems,
    // Host side: the commands and subscriptions the page made so far.
    calls: () => page.evaluate(() => window.__host.calls),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]),
    setHost: (changes) => page.evaluate((c) => Object.assign(window.__host, c), changes),
    // With `clock`: the page's clock now stands at `ms`.
    setClock: (ms) => page.evaluate((ms) => window.__setClock(ms), ms),
    // Keeps a screenshot once the page's finite animations (fades) are done.
    async shot(name) {
      if (!SHOTS || !name) return;
      await page.waitForFunction(() =>
        document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity || a.playState === "finished"),
      );
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, `${name}.png`) });
    },
    async finish(name) {
      await this.shot(name);
      const found = await collectProblems(page, problems);
      await page.close();
      assert.deepEqual(found, []);
    },
  };
}
