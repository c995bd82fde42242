// The accounts page in Chromium, in preview and host mode under the built
// page's policy: the state table, the focus from the route, scan logins with
// their watcher, and the dialogs.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { createFixtureCore } from "./fixture-core.mjs";
import { startHarness } from "./panel-harness.mjs";
import { gate, pageRoutes, pagesCore, T } from "./pages-fixture.mjs";
import { coreCalls, pageTimersRun, toastShown, toastWith, until, visible } from "./pages-helpers.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

// The login watcher asks for the recent events this often (loginWatcher.ts).
const WATCH_TICK_MS = 2000;

const row = (page, id) => page.locator(`[data-account="${id}"]`);
const requests = (core, match) => core.requests.filter((r) => match.test(`${r.method} ${r.path}`)).map((r) => [r.method, r.path, r.body]);

const dialog = (page) => page.getByRole("dialog");
const description = (page) => dialog(page).locator("h2 + p").textContent();

// Each row as shown: id, name, the line under it, badge, buttons (or the hint).
const shownRows = (page) =>
  page.locator("li[data-account]").evaluateAll((items) =>
    items.map((li) => {
      const [name, sub] = [...li.querySelectorAll("p")].map((p) => p.textContent);
      const badge = li.querySelector("[data-tone]");
      const actions = li.lastElementChild;
      const buttons = [...actions.querySelectorAll("button")].map((b) => b.textContent);
      return [li.dataset.account, name, sub, badge.textContent, buttons.length ? buttons : actions.textContent];
    }),
  );

describe("accounts page", () => {
  for (const scheme of ["light", "dark"]) {
    it(`lists the accounts by state with their badges and actions (${scheme})`, async () => {
      const core = pagesCore();
      const path = `/index.html${scheme === "dark" ? "?theme=dark" : ""}#/accounts`;
      const opened = await harness.open(path, { mode: "preview", core, clock: T, colorScheme: scheme });
      const { page } = opened;
      await page.getByRole("heading", { name: "账号", exact: true }).waitFor();
      await visible(page, "账号在控制台里添加，在这里扫码登录到这台电脑。登录信息只保存在这台电脑上，不会上传。");
      await visible(page, "每个账号用单独的浏览器窗口，不会动你自己浏览器里的资料。");
      await row(page, "a1").waitFor();
      assert.deepEqual(await shownRows(page), [
        ["a5", "青禾快手", "快手 · 昨天 10:00检查", "要重新登录", ["重新扫码", "移除登录"]],
        ["a2", "青禾官方", "抖音 · 3 小时前检查", "快过期", ["重新扫码", "重新检查"]],
        ["a6", "视频号小店", "视频号", "等你扫码", "请在打开的窗口里扫码"],
        ["a7", "青禾百家", "百家号", "正在检查", ""],
        ["a8", "青禾公众号", "公众号", "状态未知", ["重新检查", "扫码登录"]],
        ["a1", "青禾日常", "小红书 · 5 分钟前检查", "已登录", ["重新检查", "移除登录"]],
        ["a3", "青禾B站", "B站", "未登录", ["扫码登录"]],
        // Same state: by platform code, douyin before weibo; no check time for another computer.
        ["a9", "青石茶舍抖音", "抖音", "在其他电脑", ["改到这台电脑"]],
        ["a4", "青禾微博", "微博", "在「前台电脑」上", ["改到这台电脑"]],
      ]);
      // A spinner in the badges of the two states that are under way.
      assert.deepEqual(
        await page.locator("li[data-account]").evaluateAll((items) =>
          items.filter((li) => li.querySelector("[data-tone] .animate-spin")).map((li) => li.dataset.account),
        ),
        ["a6", "a7"],
      );
      // Tones follow the table.
      assert.deepEqual(
        await page.locator("li[data-account] > [data-tone]").evaluateAll((badges) => badges.map((b) => b.dataset.tone)),
        ["danger", "warn", "warn", "info", "muted", "ok", "idle", "muted", "muted"],
      );
      // Primary for a first scan button; remove is plain.
      const variant = (id, name) => row(page, id).getByRole("button", { name }).getAttribute("class");
      assert.match(await variant("a5", "重新扫码"), /bg-primary/);
      assert.match(await variant("a3", "扫码登录"), /bg-primary/);
      assert.doesNotMatch(await variant("a8", "扫码登录"), /bg-primary/);
      assert.doesNotMatch(await variant("a1", "移除登录"), /border/);
      assert.match(await variant("a1", "重新检查"), /border/);
      await checkA11y(page, `accounts, ${scheme}`);
      await opened.finish(`panel-accounts-${scheme}`);
    });
  }

  it("scrolls the account of the route into view and highlights it", async () => {
    const core = pageRoutes(createFixtureCore());
    core.accounts = Array.from({ length: 20 }, (_, i) => ({
      account_id: `acc_${String(i).padStart(2, "0")}`,
      platform: "xiaohongshu",
      display_name: `青禾分号 ${String(i).padStart(2, "0")}`,
      local_login: "logged_in",
      binding: "this_device",
    }));
    const opened = await harness.open("/index.html", { mode: "host", core, host: { pendingRoute: "/accounts/acc_16" }, clock: T });
    const { page } = opened;
    const focused = row(page, "acc_16");
    await focused.waitFor();
    assert.equal(await focused.getAttribute("data-focused"), "true");
    assert.equal(await page.locator("[data-focused]").count(), 1);
    // Smooth scrolling ends with the row in the middle of the view.
    await until(async () => {
      const box = await focused.boundingBox();
      return Math.abs(box.y + box.height / 2 - 320) < 40;
    });
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-accounts-focused.png` });
    }
    await opened.finish();
  });

  it("shows a spinner line while reading, then the empty list's explanation", async () => {
    const core = pageRoutes(createFixtureCore());
    const held = gate();
    core.handlers.unshift((method, path) => (path === "/v1/accounts" ? held.promise.then(() => ({ status: 200, body: { accounts: [] } })) : undefined));
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await visible(page, "正在读取账号…");
    held.open();
    await visible(page, "还没有需要扫码登录的账号");
    await visible(page, "先在控制台的「账号」里添加扫码账号，这里会自动出现。");
    await checkA11y(page, "accounts, empty");
    await opened.finish("panel-accounts-empty");
  });

  it("says what went wrong when the first read fails, and recovers on 刷新", async () => {
    const core = pagesCore();
    core.failures.set("/v1/accounts", { status: 500, body: { error: { code: "internal", message: "后台服务出错了" } } });
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await visible(page, "没能读取账号");
    await visible(page, "后台服务出错了");
    await checkA11y(page, "accounts, read failed");
    core.failures.clear();
    await page.getByRole("button", { name: "刷新" }).click();
    await row(page, "a1").waitFor();
    await opened.finish();
  });
});

describe("scan login", () => {
  it("starts after the newest event and watches until its own outcome", async () => {
    const core = pagesCore();
    // An older outcome of the same account must not count for this login.
    core.events = [
      { id: 39, event: "status" },
      { id: 40, event: "login_finished", account_id: "a3", ok: false, message: "上一次没有完成" },
    ];
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a3").getByRole("button", { name: "扫码登录" }).click();
    await toastShown(page, "已打开登录页，请用手机扫码", "B站 · 青禾B站", "info");
    assert.deepEqual(requests(core, /events|login/), [
      ["GET", "/v1/events/recent?limit=1", null],
      ["POST", "/v1/accounts/a3/login", { rebind: false }],
    ]);
    // The next poll shows the login under way.
    await visible(row(page, "a3"), "请在打开的窗口里扫码");

    // The watcher asks, finds only the old outcome, and waits.
    await until(() => requests(core, /limit=100/).length >= 1);
    core.events.push({ id: 41, event: "login_finished", account_id: "a1", ok: true });
    await until(() => requests(core, /limit=100/).length >= 2);
    // Once the page has that answer (and run the timer a toast would come
    // by), nothing but the opening toast is shown.
    await until(async () => (await coreCalls(page, /limit=100/, "answered")) >= 2);
    await pageTimersRun(page);
    assert.equal(await page.locator("[data-sonner-toast]").filter({ hasNotText: "已打开登录页，请用手机扫码" }).count(), 0);

    core.accounts.find((a) => a.account_id === "a3").local_login = "logged_in";
    core.events.push({ id: 42, event: "login_finished", account_id: "a3", ok: true });
    await toastShown(page, "扫码登录成功", "B站 · 青禾B站", "success");
    await visible(row(page, "a3"), "已登录");
    // One outcome ends the watch (before its toast shows): two ticks on, it has not asked again.
    const asked = await coreCalls(page, /limit=100/);
    await pageTimersRun(page, 2 * WATCH_TICK_MS);
    assert.equal(await coreCalls(page, /limit=100/), asked);
    assert.equal(await toastWith(page, "上一次没有完成").count(), 0);
    await opened.finish();
  });

  it("stops watching when the page is left, also while the login is still being started", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    const watches = () => coreCalls(page, /limit=100/);
    // Leaves for the jobs page: its first request for results comes in the
    // same turn in which the accounts page (and a watch it started) ends.
    const toJobs = async () => {
      const results = await coreCalls(page, /\/v1\/results/);
      await page.evaluate(() => (window.location.hash = "#/jobs"));
      await until(async () => (await coreCalls(page, /\/v1\/results/)) > results);
    };
    await row(page, "a3").getByRole("button", { name: "扫码登录" }).click();
    await until(async () => (await watches()) >= 1);
    await toJobs();
    let asked = await watches();
    await pageTimersRun(page, 2 * WATCH_TICK_MS);
    assert.equal(await watches(), asked);

    await page.evaluate(() => (window.location.hash = "#/accounts"));
    const held = gate();
    core.handlers.unshift((method, path) => (path === "/v1/accounts/a8/login" ? held.promise.then(() => ({ status: 200, body: { ok: true } })) : undefined));
    await row(page, "a8").getByRole("button", { name: "扫码登录" }).click();
    await until(() => requests(core, /a8\/login/).length === 1);
    await toJobs();
    asked = await watches();
    held.open();
    // Two ticks after the page has the login's answer, no watch has asked.
    await until(async () => (await coreCalls(page, /a8\/login/, "answered")) === 1);
    await pageTimersRun(page, 2 * WATCH_TICK_MS);
    assert.equal(await watches(), asked);
    await opened.finish();
  });

  it("shows a failed outcome with its message, or the page's own words", async () => {
    const core = pagesCore();
    core.events = [{ id: 7, event: "status" }];
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a5").getByRole("button", { name: "重新扫码" }).click();
    await toastWith(page, "已打开登录页，请用手机扫码").waitFor();
    core.events.push({ id: 8, event: "login_finished", account_id: "a5", ok: false, code: "qr_expired", message: "二维码过期了，请重新扫码" });
    await toastShown(page, "二维码过期了，请重新扫码", "快手 · 青禾快手", "error");

    await row(page, "a8").getByRole("button", { name: "扫码登录" }).click();
    await until(() => requests(core, /a8\/login/).length === 1);
    core.events.push({ id: 9, event: "login_finished", account_id: "a8", ok: false });
    await toastShown(page, "扫码登录没有完成", "公众号 · 青禾公众号", "error");
    await opened.finish();
  });

  it("opens the move-here dialog when the core refuses an account bound elsewhere, and rebinds on confirm", async () => {
    const core = pagesCore();
    core.failures.set("/v1/accounts/a3/login", {
      status: 409,
      body: { error: { code: "bound_elsewhere", message: "这个账号正由「前台电脑」处理。" } },
    });
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a3").getByRole("button", { name: "扫码登录" }).click();
    await dialog(page).waitFor();
    await visible(dialog(page), "改到这台电脑？");
    assert.equal(await description(page), "这个账号正由「前台电脑」处理。扫码成功后，它的任务改由这台电脑处理。");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-accounts-move-here.png` });
    }
    assert.equal(await page.locator("[data-sonner-toast]").count(), 0);

    core.failures.clear();
    await dialog(page).getByRole("button", { name: "扫码登录" }).click();
    await toastShown(page, "已打开登录页，请用手机扫码", "扫码成功后，这个账号的任务改由这台电脑处理", "info");
    assert.equal(await dialog(page).count(), 0);
    assert.deepEqual(requests(core, /POST .*\/login$/), [
      ["POST", "/v1/accounts/a3/login", { rebind: false }],
      ["POST", "/v1/accounts/a3/login", { rebind: true }],
    ]);
    await opened.finish();
  });

  it("opens the move-here dialog when the login's outcome says the account is bound elsewhere", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a3").getByRole("button", { name: "扫码登录" }).click();
    await toastWith(page, "已打开登录页，请用手机扫码").waitFor();
    core.events.push({ id: 1, event: "login_finished", account_id: "a3", ok: false, code: "bound_elsewhere", message: "账号已在另一台电脑上登录。" });
    await dialog(page).waitFor();
    assert.equal(await description(page), "账号已在另一台电脑上登录。扫码成功后，它的任务改由这台电脑处理。");
    // Cancelling sends nothing.
    await dialog(page).getByRole("button", { name: "取消" }).click();
    await dialog(page).waitFor({ state: "detached" });
    assert.equal(requests(core, /POST .*\/login$/).length, 1);
    await opened.finish();
  });
});

describe("account actions", () => {
  for (const [id, device] of [
    ["a4", "前台电脑"],
    ["a9", "另一台电脑"],
  ]) {
    it(`explains where ${id} is bound before moving it here`, async () => {
      const core = pagesCore();
      const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
      const { page } = opened;
      await row(page, id).getByRole("button", { name: "改到这台电脑" }).click();
      const name = core.accounts.find((a) => a.account_id === id).display_name;
      assert.equal(await description(page), `「${name}」目前在「${device}」上。扫码成功后，它的任务改由这台电脑处理。`);
      const confirm = dialog(page).getByRole("button", { name: "扫码登录" });
      assert.doesNotMatch(await confirm.getAttribute("class"), /bg-danger/);
      await confirm.click();
      await toastWith(page, "已打开登录页，请用手机扫码").waitFor();
      assert.deepEqual(requests(core, /\/login$/), [["POST", `/v1/accounts/${id}/login`, { rebind: true }]]);
      await opened.finish();
    });
  }

  it("removes this computer's login after asking", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a1").getByRole("button", { name: "移除登录" }).click();
    await visible(dialog(page), "移除这台电脑上的登录？");
    await visible(dialog(page), "移除后，「青禾日常」的任务不能再由这台电脑处理，需要时重新扫码即可。");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-accounts-remove.png` });
    }
    const confirm = dialog(page).getByRole("button", { name: "移除" });
    assert.match(await confirm.getAttribute("class"), /bg-danger/);
    await checkA11y(page, "accounts with the remove dialog");
    await confirm.click();
    await toastShown(page, "已移除这台电脑上的登录", undefined, "success");
    await visible(row(page, "a1"), "未登录");
    assert.deepEqual(requests(core, /local-login/), [["DELETE", "/v1/accounts/a1/local-login", null]]);

    // A refused removal says why.
    core.failures.set("/v1/accounts/a5/local-login", { status: 409, body: { error: { code: "login_in_progress", message: "   " } } });
    await row(page, "a5").getByRole("button", { name: "移除登录" }).click();
    await dialog(page).getByRole("button", { name: "移除" }).click();
    await toastShown(page, "现在不能这样操作，请刷新后再试", undefined, "error");
    await opened.finish();
  });

  for (const [status, text, type] of [
    ["valid", "登录正常", "success"],
    ["expiring", "登录快过期了，建议重新扫码", "warning"],
    ["expired", "要重新登录，请重新扫码", "warning"],
    ["unknown", "暂时查不出登录状态，稍后再试", "warning"],
  ]) {
    it(`rechecks a login: ${status}`, async () => {
      const core = pagesCore();
      core.recheckStatus = status;
      const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
      const { page } = opened;
      await row(page, "a1").getByRole("button", { name: "重新检查" }).click();
      await toastShown(page, text, "小红书 · 青禾日常", type);
      assert.deepEqual(requests(core, /recheck/), [["POST", "/v1/accounts/a1/recheck", null]]);
      await checkA11y(page, `accounts with a ${type} toast`);
      await opened.finish();
    });
  }

  it("disables an account's buttons while its action runs, and shows a refusal", async () => {
    const core = pagesCore();
    const held = gate();
    core.handlers.unshift((method, path) =>
      path === "/v1/accounts/a2/recheck" ? held.promise.then(() => ({ status: 409, body: { error: { code: "check_in_progress", message: "正在检查，请稍等" } } })) : undefined,
    );
    const opened = await harness.open("/index.html#/accounts", { mode: "host", core, clock: T });
    const { page } = opened;
    await row(page, "a2").getByRole("button", { name: "重新检查" }).click();
    await until(async () => (await row(page, "a2").locator("button:disabled").count()) === 2);
    // The other rows stay usable.
    assert.equal(await row(page, "a1").locator("button:disabled").count(), 0);
    held.open();
    await toastShown(page, "正在检查，请稍等", undefined, "error");
    await until(async () => (await row(page, "a2").locator("button:disabled").count()) === 0);
    await opened.finish();
  });
});
