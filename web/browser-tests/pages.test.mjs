// Loads the built pages in Chromium under the app's security policy and
// checks that they render without errors or policy violations.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fakeHost, HOST_DEFAULTS } from "./fake-host.mjs";
import { launchChromium } from "./panel-harness.mjs";
import { allRest, collectProblems, dist, endless, scriptFiles, serveDist, watchProblems } from "./serve.mjs";

// Set to a directory to keep a screenshot of every page checked.
const SHOTS = process.env.QLM_SHOTS_DIR;

let server;
let browser;
let context;

before(async () => {
  server = await serveDist();
  browser = await launchChromium();
  ({ context } = browser);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a page and collects everything that went wrong while it loaded.
async function open(path, { colorScheme = "light", reducedMotion = "no-preference", bridge = false } = {}) {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme, reducedMotion });
  const problems = await watchProblems(page);
  // A host that answers no command yet.
  if (bridge) await page.addInitScript(fakeHost, { ...HOST_DEFAULTS, refuseAll: "not yet" });
  const response = await page.goto(server.origin + path, { waitUntil: "networkidle" });
  return { page, response, problems };
}

async function finish({ page, problems }, name) {
  if (SHOTS && name) {
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: join(SHOTS, `${name}.png`) });
  }
  const found = await collectProblems(page, problems);
  await page.close();
  assert.deepEqual(found, []);
}

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

async function logoShown(page, size) {
  const logo = page.locator('img[src="/brand/logo-mark-192.png"]').first();
  await logo.waitFor({ state: "visible" });
  const box = await logo.boundingBox();
  assert.equal(Math.round(box.width), size);
  assert.equal(await logo.evaluate((img) => img.complete && img.naturalWidth), 192);
}

describe("sign-in page", () => {
  it("renders the logo and its content centred, under the policy", async () => {
    const opened = await open("/shell.html");
    const { page, response } = opened;
    assert.equal(response.headers()["content-security-policy"], server.csp);
    assert.equal(server.csp.match(/'sha256-[A-Za-z0-9+/]{43}='/g).length, scriptFiles().length);
    assert.equal(await page.title(), "溪石舟");
    await logoShown(page, 56);
    const heading = page.getByRole("heading", { name: "登录溪石舟" });
    await heading.waitFor({ state: "visible" });
    const box = await heading.boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 480) < 2, "heading is centred");
    assert.equal(await isDark(page), false);
    await finish(opened, "shell-light");
  });

  it("turns dark by query parameter and by system preference, light when asked", async () => {
    for (const [path, scheme, dark, name] of [
      ["/shell.html?theme=dark", "light", true, "shell-dark"],
      ["/shell", "dark", true, "shell-system-dark"],
      ["/shell.html?theme=light", "dark", false, "shell-forced-light"],
    ]) {
      const opened = await open(path, { colorScheme: scheme });
      await logoShown(opened.page, 56);
      assert.equal(await isDark(opened.page), dark, path);
      await finish(opened, name);
    }
  });

  it("paints its first view before any script has loaded, in the system's theme", async () => {
    for (const [scheme, dark] of [
      ["light", false],
      ["dark", true],
    ]) {
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme: scheme });
      const problems = await watchProblems(page);
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route("**/assets/*.js", async (route) => {
        await held;
        await route.continue();
      });
      // A host that has no view to give yet, so the page stays on its first view.
      await page.addInitScript(fakeHost, { ...HOST_DEFAULTS, held: ["shell_view"] });
      await page.goto(server.origin + "/shell.html", { waitUntil: "commit" });
      await logoShown(page, 56);
      await page.getByText("正在打开溪石舟…").waitFor({ state: "visible" });
      assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), "", "no page script ran yet");
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const lightness = Number(background.match(/oklch\(([\d.]+)/)?.[1] ?? NaN);
      assert.equal(lightness < 0.3, dark, `${scheme}: ${background}`);
      if (SHOTS) await page.screenshot({ path: join(SHOTS, `shell-first-view-${scheme}.png`) });
      const painted = await page.evaluate(() => document.getElementById("root").innerHTML);
      // The script then takes the same view over without changing it.
      release();
      await page.waitForFunction(() => window.__host.calls.some((c) => c.command === "shell_view"));
      await page.waitForFunction(() => document.documentElement.style.colorScheme !== "");
      assert.equal(await page.evaluate(() => document.getElementById("root").innerHTML), painted);
      assert.equal(await isDark(page), dark);
      assert.deepEqual(await collectProblems(page, problems), []);
      await page.close();
    }
  });

  it("lets its spinner run a few seconds, then rest until the user comes back", async () => {
    const opened = await open("/shell.html?view=starting");
    const { page } = opened;
    await page.getByText("正在准备登录…").waitFor({ state: "visible" });
    await allRest(page);
    assert.deepEqual(await endless(page), []);
    assert.deepEqual(await endless(page, "pointerdown"), ["running"]);
    assert.deepEqual(await endless(page, "blur"), []);
    assert.deepEqual(await endless(page, "focus"), ["running"]);
    await finish(opened);
  });

  it("keeps still when the system asks for reduced motion", async () => {
    const opened = await open("/shell.html?view=waiting", { reducedMotion: "reduce" });
    const { page } = opened;
    await page.getByText("等待浏览器确认…").waitFor({ state: "visible" });
    assert.deepEqual(await endless(page, "pointerdown"), []);
    await finish(opened);
  });

  it("stays on its first view while the host answers nothing", async () => {
    const opened = await open("/shell.html", { bridge: true });
    await logoShown(opened.page, 56);
    await opened.page.waitForFunction(() => window.__host.calls.length > 1);
    assert.deepEqual(await opened.page.evaluate(() => window.__host.calls), [
      { listen: "shell://view" },
      { command: "shell_view", args: null },
    ]);
    await opened.page.getByText("正在打开溪石舟…").waitFor({ state: "visible" });
    await finish(opened, "shell-host");
  });
});

// The panel's frame, screens and both of its modes are checked in panel.test.mjs;
// here it only has to come up under the app's exact policy. Its host bridge
// answers nothing, so the panel waits on its start-up screen.
describe("local panel", () => {
  it("renders the start-up screen while the host answers nothing", async () => {
    for (const [path, dark, name] of [
      ["/index.html", false, "panel-light"],
      ["/?theme=dark", true, "panel-dark"],
    ]) {
      const opened = await open(path, { bridge: true });
      const { page } = opened;
      assert.equal(await page.title(), "溪石舟 · 这台电脑");
      await logoShown(page, 48);
      await page.getByText("正在启动…", { exact: true }).waitFor({ state: "visible" });
      assert.equal(await isDark(page), dark, path);
      await finish(opened, name);
    }
  });

  it("answers unknown paths with the panel under the policy", async () => {
    const opened = await open("/assets/missing.js", { bridge: true });
    assert.equal(opened.response.headers()["content-type"], "text/html");
    assert.ok(opened.response.headers()["content-security-policy"]);
    await logoShown(opened.page, 48);
    await finish(opened, "panel-fallback");
  });

  it("loads the opener chunk on demand without breaking the policy", async () => {
    const opened = await open("/index.html", { bridge: true });
    const { page } = opened;
    await logoShown(page, 48);
    const before = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name));
    assert.ok(!before.some((u) => /\/assets\/opener-/.test(u)), "opener not loaded up front");
    const assets = readdirSync(join(dist, "assets"));
    const chunk = assets.find((f) => /^opener-[\w-]+\.js$/.test(f));
    const main = assets.find((f) => /^main-[\w-]+\.js$/.test(f));
    assert.ok(readFileSync(join(dist, "assets", main), "utf8").includes(chunk), "main refers to the opener chunk");
    const result = await page.evaluate(async (path) => {
      const mod = await import(path);
      await mod.openUrl(window.__QLM_BRIDGE__, "https://quillmarsh.com/").catch(() => {});
      return window.__host.calls;
    }, "/assets/" + chunk);
    const opens = result.filter((c) => c.command === "plugin:opener|open_url");
    assert.deepEqual(opens, [{ command: "plugin:opener|open_url", args: { url: "https://quillmarsh.com/" } }]);
    await finish(opened, "panel-opener");
  });
});
