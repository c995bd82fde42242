// The local panel in Chromium, in preview mode (development core routed to a
// fixture) and in host mode (fake bridge), under the built page's policy.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { createFixtureCore, pairedStatus } from "./fixture-core.mjs";
import { startHarness } from "./panel-harness.mjs";
import { gate, T } from "./pages-fixture.mjs";
import { until } from "./pages-helpers.mjs";
import { allRest, endless } from "./serve.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const NAV = ["首页", "账号", "任务", "日志", "设置"];

const navButtons = (page) => page.locator('nav[aria-label="页面"] button');
const navButton = (page, label) => navButtons(page).filter({ hasText: label });
const currentPage = (page) => page.locator('nav button[aria-current="page"]').innerText();
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));
const hash = (page) => page.evaluate(() => window.location.hash);
const visible = (page, text) => page.getByText(text, { exact: true }).waitFor({ state: "visible" });
// The device state as the sidebar's footer shows it (the home page repeats it for screen readers).
const sidebarState = (page) => page.locator('[data-testid="device-state"]');
const gone = (page, text) => page.getByText(text, { exact: true }).waitFor({ state: "detached" });
const statusPolls = (core) => core.requests.filter((r) => r.path === "/v1/status").length;

async function frameShown(page) {
  await navButtons(page).first().waitFor({ state: "visible" });
  assert.deepEqual(
    (await navButtons(page).allInnerTexts()).map((t) => t.replace(/\d+$/, "").trim()),
    NAV,
  );
}

describe("preview mode", () => {
  it("shows the frame from the development core, with badges and the device state", async () => {
    const core = createFixtureCore();
    core.busy();
    const opened = await harness.open("/index.html", { mode: "preview", core });
    const { page } = opened;
    await frameShown(page);
    assert.equal(await currentPage(page), "首页");
    // One expired login on 账号; two queued and one running on 任务.
    assert.equal((await navButton(page, "账号").innerText()).replace(/\s/g, ""), "账号1");
    assert.equal((await navButton(page, "任务").innerText()).replace(/\s/g, ""), "任务3");
    assert.equal(await navButton(page, "日志").locator("span").count(), 1);
    await visible(sidebarState(page), "在线");
    await visible(page, "运营部的 MacBook Pro");
    const sidebar = await page.locator("aside").boundingBox();
    assert.equal(Math.round(sidebar.width), 196);
    const logo = await page.locator('aside img[src="/brand/logo-mark-192.png"]').boundingBox();
    assert.equal(Math.round(logo.width), 28);
    // Outside the host there is no title bar to leave room for.
    assert.equal(await page.locator("main > [data-qlm-drag-region]").count(), 0);
    assert.equal(await page.locator("aside [data-qlm-drag-region]").evaluate((el) => getComputedStyle(el).paddingTop), "16px");

    assert.ok(core.requests.length > 0);
    for (const r of core.requests) assert.equal(r.headers.authorization, "Bearer dev", r.path);
    assert.equal(await isDark(page), false);
    await opened.finish("panel-frame-light");
  });

  it("navigates by the sidebar", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", { mode: "preview", core });
    const { page } = opened;
    await frameShown(page);
    await navButton(page, "任务").click();
    await page.waitForFunction(() => window.location.hash === "#/jobs");
    assert.equal(await currentPage(page), "任务");
    await page.getByRole("heading", { name: "任务", exact: true }).waitFor({ state: "visible" });
    await navButton(page, "首页").click();
    await page.waitForFunction(() => window.location.hash === "#/");
    assert.equal(await currentPage(page), "首页");
    await opened.finish();
  });

  it("turns dark with ?theme=dark", async () => {
    const core = createFixtureCore();
    core.busy();
    core.status.tray = "yellow";
    core.status.waiting_for_you = [{ job_id: "j1", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品图文" }];
    const opened = await harness.open("/?theme=dark", { mode: "preview", core });
    const { page } = opened;
    await frameShown(page);
    assert.equal(await isDark(page), true);
    await visible(sidebarState(page), "等你操作");
    const body = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const lightness = Number(body.match(/oklch\(([\d.]+)/)?.[1] ?? NaN);
    assert.ok(lightness < 0.3, `dark background, got ${body}`);
    await opened.finish("panel-frame-dark");
  });

  it("pairs: starts a code, shows it with its countdown, and enters the panel once allowed", async () => {
    const core = createFixtureCore({ paired: false });
    core.now = () => T;
    const opened = await harness.open("/index.html", { mode: "preview", core, clock: T });
    const { page, setClock } = opened;
    await visible(page, "连接到溪石舟");
    const code = page.getByLabel("配对码 A B C D - 1 2 3 4");
    await code.waitFor({ state: "visible" });
    assert.equal(await code.innerText(), "ABCD-1234");
    assert.equal(await code.evaluate((el) => el.classList.contains("selectable")), true);
    // The window drags by the screen's background, never by the code.
    assert.equal(await code.evaluate((el) => el.closest("[data-qlm-drag-region]")), null);
    const region = await page.locator("[data-qlm-drag-region]").boundingBox();
    assert.deepEqual([region.x, region.y, region.width, region.height], [0, 0, 960, 640]);
    const atCorner = await page.evaluate(() => document.elementFromPoint(5, 5).hasAttribute("data-qlm-drag-region"));
    assert.equal(atCorner, true);
    const start = core.requests.find((r) => r.path === "/v1/pair/start");
    assert.equal(start.method, "POST");
    assert.equal(start.body, null);
    const countdown = page.getByText(/^· \d\d:\d\d 后失效$/);
    assert.equal(await countdown.innerText(), "· 10:00 后失效");
    await setClock(T + 61_000);
    await visible(page, "· 08:59 后失效");
    assert.equal(await page.getByRole("button", { name: "在浏览器里打开" }).isEnabled(), true);
    await visible(page, "也可以在控制台「设置 → 桌面端 → 添加电脑」里输入上面的配对码。");
    await checkA11y(page, "pairing, light");
    await opened.finish("panel-pairing-light");
  });

  it("shows the pairing screen dark, then 已连接 and the panel after approval", async () => {
    const core = createFixtureCore({ paired: false });
    const opened = await harness.open("/index.html?theme=dark", { mode: "preview", core });
    const { page } = opened;
    await page.getByLabel("配对码 A B C D - 1 2 3 4").waitFor({ state: "visible" });
    await checkA11y(page, "pairing, dark");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-pairing-dark.png` });
    }
    core.pair = { state: "approved" };
    await visible(page, "已连接");
    core.status = pairedStatus();
    await frameShown(page);
    await opened.finish();
  });

  it("shows the offline bar for ?offline=1", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html?offline=1", { mode: "preview", core });
    const { page } = opened;
    await visible(page, "网络中断，正在重试");
    await page.getByRole("button", { name: "立即重试" }).click();
    await frameShown(page);
    await opened.finish("panel-offline-preview");
  });
});

describe("host mode", () => {
  it("shows the start-up screen for each phase of the core", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", {
      mode: "host",
      core,
      host: { coreState: { phase: "starting", restarts: 0, message: null } },
    });
    const { page, emit } = opened;
    await visible(page, "正在启动…");
    await visible(page, "稍等片刻，会自动继续。");
    assert.equal(await page.locator("[data-qlm-drag-region]").first().isVisible(), true);
    const logo = await page.locator('img[src="/brand/logo-mark-192.png"]').boundingBox();
    assert.equal(Math.round(logo.width), 48);

    const phases = [
      [{ phase: "restarting", restarts: 3, message: null }, "溪石舟没有响应，正在重新启动", "已经自动重试 3 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。"],
      [{ phase: "restarting", restarts: 2, message: null }, "溪石舟没有响应，正在重新启动", "稍等片刻，会自动继续。"],
      [{ phase: "failed", restarts: 5, message: "找不到后台服务程序 qlm-core" }, "没能启动", "找不到后台服务程序 qlm-core"],
      [{ phase: "failed", restarts: 5, message: null }, "没能启动", "请重新安装溪石舟。"],
    ];
    for (const [state, title, detail] of phases) {
      await emit("core://state", state);
      await visible(page, title);
      await visible(page, detail);
      await checkA11y(page, `start-up screen: ${title} / ${detail}`);
      if (state.restarts === 3 && process.env.QLM_SHOTS_DIR) {
        await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-restarting.png` });
      }
    }
    await emit("core://state", { phase: "ready", restarts: 0, message: null });
    await frameShown(page);
    await opened.finish("panel-host-frame");
  });

  it("shows 溪石舟没有响应 while the first status cannot be read, then the panel", async () => {
    const core = createFixtureCore();
    core.failures.set("/v1/status", "unavailable");
    // On the accounts page only the frame asks for the status.
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core });
    const { page } = opened;
    await visible(page, "溪石舟没有响应");
    core.failures.clear();
    await frameShown(page);
    // A failure after a status was seen keeps the panel: the poll after a
    // failed one comes once the page has taken that failure in.
    core.failures.set("/v1/status", "unavailable");
    const seen = statusPolls(core);
    await until(() => statusPolls(core) >= seen + 2);
    await frameShown(page);
    assert.equal(await page.getByText("溪石舟没有响应", { exact: true }).count(), 0);
    await opened.finish();
  });

  it("runs the pairing code flow: expiry, renewal, the browser link and approval", async () => {
    const core = createFixtureCore({ paired: false });
    core.codes = ["abcd1234", "efgh5678"];
    core.now = () => T;
    const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
    const { page, calls, setClock } = opened;
    await page.getByLabel("配对码 A B C D - 1 2 3 4").waitFor({ state: "visible" });
    // The code's ten minutes run out on the page's clock (and the core's).
    const later = T + 10 * 60_000;
    core.now = () => later;
    await setClock(later);
    await visible(page, "配对码已过期，换一个新的再试。");
    await page.getByRole("button", { name: "换一个配对码" }).click();
    await page.getByLabel("配对码 E F G H - 5 6 7 8").waitFor({ state: "visible" });
    const starts = core.requests.filter((r) => r.path === "/v1/pair/start").map((r) => r.body);
    assert.deepEqual(starts, [null, { renew: true }]);

    await page.getByRole("button", { name: "在浏览器里打开" }).click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.command === "plugin:opener|open_url"));
    const open = (await calls()).find((c) => c.command === "plugin:opener|open_url");
    assert.deepEqual(open.args, { url: "https://quillmarsh.com/desktop/pair" });

    core.pair = { state: "approved" };
    await visible(page, "已连接");
    core.status = pairedStatus();
    await frameShown(page);
    await opened.finish();
  });

  it("copies the code and says so", async () => {
    const core = createFixtureCore({ paired: false });
    const opened = await harness.open("/index.html", { mode: "host", core });
    const { page } = opened;
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });
    await page.getByLabel("配对码 A B C D - 1 2 3 4").waitFor({ state: "visible" });
    await page.getByRole("button", { name: "复制" }).click();
    await visible(page, "配对码已复制");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "ABCD-1234");
    await opened.finish();
  });

  it("shows the revoked note and the update panel", async () => {
    const core = createFixtureCore({ paired: false });
    core.status = { state: "revoked" };
    core.failures.set("/v1/pair/start", { status: 426, body: null });
    const opened = await harness.open("/index.html", {
      mode: "host",
      core,
      host: { failing: { check_update: "Command check_update not found" } },
    });
    const { page, calls } = opened;
    await visible(page, "已在控制台里断开这台电脑。需要继续用的话，重新连接即可。");
    await visible(page, "请更新到最新版");
    await visible(page, "这个版本太旧了，更新后才能连接溪石舟");
    await checkA11y(page, "pairing: revoked, update needed");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-pairing-update.png` });
    }
    // A refusal that is not meant for the user is shown as the generic failure.
    await page.getByRole("button", { name: "检查更新" }).click();
    await visible(page, "没能检查更新，请检查网络后重试");
    assert.ok((await calls()).some((c) => c.command === "check_update"));
    await opened.finish();
  });

  it("follows the pending route and navigate, listening before it takes the route", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", { mode: "host", core, host: { pendingRoute: "/accounts/acc_1" } });
    const { page, emit, calls } = opened;
    await frameShown(page);
    await page.waitForFunction(() => window.location.hash === "#/accounts/acc_1");
    assert.equal(await currentPage(page), "账号");
    const order = (await calls()).filter((c) => c.listen === "navigate" || c.command === "take_pending_route");
    assert.deepEqual(order, [{ listen: "navigate" }, { command: "take_pending_route", args: null }]);

    await emit("navigate", "/logs");
    await page.waitForFunction(() => window.location.hash === "#/logs");
    assert.equal(await currentPage(page), "日志");
    // The same route again changes nothing: the next route's change is the first one seen.
    await page.evaluate(() => {
      window.__hashChanges = [];
      window.addEventListener("hashchange", (e) => window.__hashChanges.push(new URL(e.newURL).hash));
    });
    await emit("navigate", "/logs");
    const takes = (await calls()).filter((c) => c.command === "take_pending_route");
    assert.equal(takes.length, 3);
    await emit("navigate", "/jobs");
    await page.waitForFunction(() => window.__hashChanges.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__hashChanges), ["#/jobs"]);
    await opened.finish();
  });

  it("shows the offline bar while the console cannot be reached", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", { mode: "host", core, host: { offline: true } });
    const { page, emit, calls } = opened;
    await frameShown(page);
    await visible(page, "网络中断，正在重试");
    const bar = await page.getByRole("status").filter({ hasText: "网络中断" }).boundingBox();
    assert.equal(Math.round(bar.y), 0);
    await checkA11y(page, "offline bar");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-offline.png` });
    }
    await page.getByRole("button", { name: "立即重试" }).click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.command === "retry_connect"));
    await emit("shell://connectivity", { offline: false });
    await gone(page, "网络中断，正在重试");
    await emit("shell://connectivity", { offline: true });
    await visible(page, "网络中断，正在重试");
    assert.equal((await calls()).filter((c) => c.command === "retry_connect").length, 1);
    await opened.finish();
  });

  it("polls again at once on core://changed and shows the device state", async () => {
    const core = createFixtureCore();
    // On the accounts page only the frame asks for the status.
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core });
    const { page, emit } = opened;
    await frameShown(page);
    await visible(sidebarState(page), "在线");
    // The next regular poll gets no answer for now, and the loop waits for it:
    // any other status request is the event's.
    const held = gate();
    let holding = false;
    core.handlers.unshift((method, path) => {
      if (path !== "/v1/status" || holding) return undefined;
      holding = true;
      return held.promise.then(() => ({ status: 200, body: core.status }));
    });
    await until(() => holding);
    core.status.paused = true;
    const before = statusPolls(core);
    await emit("core://changed");
    await visible(sidebarState(page), "已暂停接收任务");
    assert.equal(statusPolls(core), before + 1);
    held.open();

    core.status.tray = "yellow";
    await emit("core://changed");
    await visible(sidebarState(page), "等你操作");
    const pulsing = await page.locator('[data-testid="device-state"] [data-tone="warn"] .animate-ping').count();
    assert.equal(pulsing, 1);
    await opened.finish();
  });

  it("lets the start-up spinner and the waiting pulse run a few seconds each, then rest", async () => {
    const core = createFixtureCore();
    core.status.tray = "yellow";
    const opened = await harness.open("/index.html", {
      mode: "host",
      core,
      host: { coreState: { phase: "starting", restarts: 0, message: null } },
    });
    const { page, emit } = opened;
    await visible(page, "正在启动…");
    await allRest(page);
    assert.deepEqual(await endless(page), []);
    // The pulse that appears later gets its own few seconds, then rests too.
    await emit("core://state", { phase: "ready", restarts: 0, message: null });
    await visible(sidebarState(page), "等你操作");
    await allRest(page);
    // The sidebar's dot and the home page's status disc pulse together.
    assert.deepEqual(await endless(page), []);
    assert.deepEqual(await endless(page, "pointerdown"), ["running", "running"]);
    await opened.finish();
  });

  it("leaves room for the macOS title bar, as draggable areas", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", {
      mode: "host",
      core,
      userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)",
    });
    const { page } = opened;
    await frameShown(page);
    const top = page.locator("aside > [data-qlm-drag-region]");
    assert.equal(await top.evaluate((el) => getComputedStyle(el).paddingTop), "36px");
    const strip = await page.locator("main > [data-qlm-drag-region]").boundingBox();
    assert.deepEqual([Math.round(strip.y), Math.round(strip.height)], [0, 28]);
    await opened.finish();
  });

  it("works on while the host refuses commands it does not have yet", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html", {
      mode: "host",
      core,
      host: { failing: { take_pending_route: "Command take_pending_route not found", connectivity: "Command connectivity not found" } },
    });
    const { page } = opened;
    await frameShown(page);
    assert.equal(await hash(page), "");
    await opened.finish();
  });
});
