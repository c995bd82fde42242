// The home and jobs pages in Chromium, in preview mode (development core
// routed to a fixture) and host mode (fake bridge), under the built page's
// policy, with the page's clock fixed so countdowns and day lines are exact.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { createFixtureCore } from "./fixture-core.mjs";
import { startHarness } from "./panel-harness.mjs";
import { gate, pageRoutes, pagesCore, T } from "./pages-fixture.mjs";
import { section, toastShown, until, visible } from "./pages-helpers.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const jobRow = (page, id) => page.locator(`[data-job="${id}"]`);
const hash = (page) => page.evaluate(() => window.location.hash);
const toast = (page, text) => toastShown(page, text);
const tile = (page, label) => page.locator("main button").filter({ hasText: label });

describe("home page", () => {
  for (const scheme of ["light", "dark"]) {
    it(`counts down waiting tasks and counts today's results from local midnight (${scheme})`, async () => {
      const core = pagesCore();
      const opened = await harness.open("/index.html", { mode: "preview", core, clock: T, colorScheme: scheme });
      const { page } = opened;
      await visible(page, "已连接「青禾内容工作室」");
      await visible(page, "这台电脑：运营部的 MacBook Pro · 正在接收任务");

      // 900 s of the 1800 s publishing window left: a half bar.
      const assisted = jobRow(page, "j1");
      await visible(assisted, "还剩 15:00，超时后改为人工发布");
      await visible(assisted, "等你点发布");
      await visible(assisted, "内容已填好，请核对后点「发布」");
      const bar = assisted.getByRole("progressbar");
      assert.equal(await bar.getAttribute("aria-valuenow"), "50");
      assert.equal(await bar.locator("div").evaluate((el) => el.style.width), "50%");
      assert.equal(await assisted.getByRole("button", { name: "打开发布页" }).count(), 1);

      // Verification counts down without bar and without the manual hint.
      const verifying = jobRow(page, "j2");
      await visible(verifying, "还剩 05:00");
      await visible(verifying, "抖音要求滑块验证，请在浏览器里完成");
      assert.equal(await verifying.getByRole("progressbar").count(), 0);
      assert.equal(await verifying.getByRole("button", { name: "打开发布页" }).count(), 1);

      const running = jobRow(page, "j3");
      await visible(running, "正在打开发布页、填写内容");
      assert.equal(await running.getByText(/^还剩/).count(), 0);
      assert.equal(await running.getByRole("button").count(), 0);

      // Two queued; today r1 and r3 (at midnight) published, r2 failed; r4 a
      // second before midnight is yesterday's.
      await page.waitForFunction(() => document.querySelector("main").innerText.includes("今天没发出去\n1"));
      assert.deepEqual(
        await page.locator("main .grid button").evaluateAll((tiles) => tiles.map((t) => t.innerText.replace(/\s+/g, " ").trim())),
        ["排队中 2", "今天已发布 2", "今天没发出去 1"],
      );
      assert.match(await tile(page, "今天没发出去").locator("span").last().getAttribute("class"), /text-red/);
      assert.doesNotMatch(await tile(page, "今天已发布").locator("span").last().getAttribute("class"), /text-red/);
      await checkA11y(page, `home, ${scheme}`);
      await opened.finish(`panel-home-${scheme}`);
    });
  }

  it("goes to the jobs page from a count tile", async () => {
    const opened = await harness.open("/index.html", { mode: "preview", core: pagesCore(), clock: T });
    const { page } = opened;
    await tile(page, "排队中").click();
    await page.waitForFunction(() => window.location.hash === "#/jobs");
    await opened.finish();
  });

  it("shows the update and attention banners, each leading where to act", async () => {
    const core = pagesCore();
    core.status.update_required = true;
    core.status.tray = "red";
    core.status.attention = [{ code: "login_expired", message: "快手 · 青禾快手 登录已过期，请重新扫码" }];
    const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
    const { page } = opened;
    const alerts = page.getByRole("alert");
    await visible(page, "请更新到最新版");
    await visible(page, "现在不能接收任务，更新后自动恢复。");
    await visible(page, "快手 · 青禾快手 登录已过期，请重新扫码");
    // The card agrees with the banner: no switch, no promise of tasks.
    await visible(page, "这台电脑：运营部的 MacBook Pro · 暂时不能接收任务");
    assert.equal(await page.getByRole("button", { name: /暂停接收|继续接收/ }).count(), 0);
    assert.deepEqual(
      await alerts.evaluateAll((list) => list.map((a) => a.dataset.tone)),
      ["danger", "danger"],
    );
    await checkA11y(page, "home with banners");
    if (process.env.QLM_SHOTS_DIR) {
      await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-home-banners.png` });
    }
    await page.getByRole("button", { name: "去更新" }).click();
    assert.equal(await hash(page), "#/settings");
    await page.evaluate(() => (window.location.hash = "#/"));
    await page.getByRole("button", { name: "打开账号" }).click();
    assert.equal(await hash(page), "#/accounts");
    await opened.finish();
  });

  it("pauses and resumes taking tasks, and says why when the core refuses", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
    const { page } = opened;
    await page.getByRole("button", { name: "暂停接收" }).click();
    await visible(page, "已暂停接收任务，正在进行的任务会继续完成");
    await page.getByRole("button", { name: "继续接收" }).waitFor();
    assert.deepEqual(
      core.requests.filter((r) => r.path === "/v1/pause").map((r) => [r.method, r.body]),
      [["POST", null]],
    );

    core.failures.set("/v1/resume", { status: 409, body: { error: { code: "not_paired", message: "这台电脑还没有连接控制台" } } });
    await page.getByRole("button", { name: "继续接收" }).click();
    await toast(page, "这台电脑还没有连接控制台");
    // Nothing changed: still paused, and the button can be used again.
    assert.equal(await page.getByRole("button", { name: "继续接收" }).isEnabled(), true);
    core.failures.set("/v1/resume", "unavailable");
    await page.getByRole("button", { name: "继续接收" }).click();
    await toast(page, "溪石舟没有响应，请稍等片刻");
    await opened.finish();
  });

  it("holds the switch while the request runs", async () => {
    const core = pagesCore();
    const held = gate();
    core.handlers.unshift((method, path) => {
      if (path !== "/v1/pause") return undefined;
      return held.promise.then(() => {
        core.status.paused = true;
        return { status: 200, body: { ok: true, paused: true } };
      });
    });
    const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
    const { page } = opened;
    const pause = page.getByRole("button", { name: "暂停接收" });
    await pause.click();
    await until(() => pause.isDisabled());
    held.open();
    await page.getByRole("button", { name: "继续接收" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "继续接收" }).isEnabled(), true);
    await opened.finish();
  });

  for (const [name, state, paused, title, subtitle] of [
    ["offline and paused", "offline", true, "连不上溪石舟，正在自动重试", "已暂停接收任务，正在进行的任务会继续完成"],
    ["connecting", "connecting", false, "正在连接溪石舟…", "马上就好"],
  ]) {
    it(`shows ${name} without the pause switch, and an empty list without the hint`, async () => {
      const core = pageRoutes(createFixtureCore());
      core.status.state = state;
      core.status.paused = paused;
      const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
      const { page } = opened;
      await visible(page, title);
      await visible(page, subtitle);
      await visible(page, "暂时没有任务");
      assert.equal(await page.getByText("有新任务会自动填好内容，再提醒你核对").count(), 0);
      assert.equal(await page.getByRole("button", { name: /暂停接收|继续接收/ }).count(), 0);
      if (state === "offline" && process.env.QLM_SHOTS_DIR) {
        await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/panel-home-offline.png` });
      }
      await opened.finish();
    });
  }

  it("says the computer is not connected while the core does not answer, and what it is again once it does", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
    const { page } = opened;
    const side = page.getByTestId("device-state");
    await visible(page, "这台电脑：运营部的 MacBook Pro · 正在接收任务");
    await visible(side, "等你操作");
    const hung = gate();
    core.holds.set("/v1/status", hung.promise);
    await visible(page, "这台电脑未连接");
    await visible(page, "溪石舟没有响应，正在重新连接…");
    await visible(side, "未连接");
    assert.equal(await page.getByRole("button", { name: /暂停接收|继续接收/ }).count(), 0);
    await opened.shot("panel-home-not-known");
    core.holds.clear();
    hung.open();
    await visible(page, "这台电脑：运营部的 MacBook Pro · 正在接收任务");
    await visible(side, "等你操作");
    await opened.finish();
  });

  it("says new tasks will come when online with nothing to do, and the team name is optional", async () => {
    const core = pageRoutes(createFixtureCore());
    delete core.status.team;
    const opened = await harness.open("/index.html", { mode: "preview", core, clock: T });
    const { page } = opened;
    await visible(page, "已连接");
    await visible(page, "暂时没有任务");
    await visible(page, "有新任务会自动填好内容，再提醒你核对");
    await opened.finish();
  });
});

describe("open publish page", () => {
  for (const [answer, text, kind] of [
    [{ status: 200, body: { ok: false } }, "请在任务栏里点闪烁的浏览器窗口", "info"],
    [{ status: 404, body: { error: { code: "not_found", message: "找不到任务" } } }, "这个任务已经结束了", "error"],
    [{ status: 409, body: { error: { code: "busy", message: "忙" } } }, "发布页还在打开，请稍等几秒", "error"],
    [{ status: 500, body: { error: { code: "internal", message: "后台服务出错了" } } }, "后台服务出错了", "error"],
    [{ status: 500, body: null }, "操作没有完成，请稍后再试", "error"],
  ]) {
    it(`shows "${text}" for ${JSON.stringify(answer.body)}`, async () => {
      const core = pagesCore();
      core.handlers.unshift((method, path) => (path === "/v1/jobs/j1/focus" ? answer : undefined));
      const opened = await harness.open("/index.html", { mode: "host", core, clock: T });
      const { page } = opened;
      await jobRow(page, "j1").getByRole("button", { name: "打开发布页" }).click();
      await toast(page, text);
      assert.equal(await page.locator(`[data-sonner-toast][data-type="${kind}"]`).count(), 1);
      assert.deepEqual(
        core.requests.filter((r) => r.path.endsWith("/focus")).map((r) => [r.method, r.path, r.body]),
        [["POST", "/v1/jobs/j1/focus", null]],
      );
      await opened.finish();
    });
  }

  it("says nothing when the page came to the front", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html#/jobs", { mode: "host", core, clock: T });
    const { page } = opened;
    const button = jobRow(page, "j2").getByRole("button", { name: "打开发布页" });
    await button.click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.args?.path === "/v1/jobs/j2/focus"));
    // The button is back once the page has the answer; a second answer that
    // does say something then shows the only toast.
    await until(() => button.isEnabled());
    core.focusAnswer = { ok: false };
    await button.click();
    await toast(page, "请在任务栏里点闪烁的浏览器窗口");
    assert.equal(await page.locator("[data-sonner-toast]").count(), 1);
    await checkA11y(page, "jobs with an info toast");
    await opened.finish();
  });
});

describe("jobs page", () => {

  for (const scheme of ["light", "dark"]) {
    it(`lists tasks in progress, the queue and the last 7 days to the second (${scheme})`, async () => {
      const core = pagesCore();
      // A waiting task past its deadline, and one whose deadline cannot be read.
      core.tasks.push(
        { job_id: "j6", platform: "youtube", account_name: "Qinghe", title: "过期的验证", state: "human_verification", deadline_at: new Date(T - 60_000).toISOString() },
        { job_id: "j7", platform: "x", account_name: "qinghe", title: "没有期限", state: "waiting_for_you", deadline_at: "later" },
      );
      const opened = await harness.open(`/index.html${scheme === "dark" ? "?theme=dark" : ""}#/jobs`, { mode: "preview", core, clock: T, colorScheme: scheme });
      const { page } = opened;
      await page.getByRole("heading", { name: "任务", exact: true }).waitFor();
      await visible(page, "这台电脑收到的发布任务。内容和排期在控制台里改。");

      const inProgress = section(page, "进行中");
      await visible(inProgress, "5 个");
      await visible(jobRow(page, "j1"), "还剩 15:00");
      await visible(jobRow(page, "j2"), "还剩 05:00");
      await visible(jobRow(page, "j6"), "还剩 00:00");
      assert.deepEqual(
        await inProgress.locator("li").evaluateAll((items) => items.map((li) => [li.dataset.job, li.querySelectorAll("button").length])),
        [["j1", 1], ["j2", 1], ["j3", 0], ["j6", 1], ["j7", 0]],
      );
      assert.equal(await jobRow(page, "j7").getByText(/还剩/).count(), 0);
      await visible(jobRow(page, "j3"), "B站 · 青禾官方 · 正在打开发布页、填写内容");

      const queue = section(page, "排队中");
      await visible(queue, "2 个");
      // No account name from the core, none in the names it looked up.
      await visible(jobRow(page, "j4"), "微博");

      const recent = section(page, "最近 7 天");
      await visible(recent, "6 个");
      assert.deepEqual(
        await recent.locator("li").evaluateAll((items) => items.map((li) => [li.dataset.job, li.lastElementChild.textContent])),
        [
          ["r1", "5 分钟前"],
          ["r2", "40 分钟前"],
          ["r3", "今天 00:00"],
          ["r4", "昨天 23:59"],
          ["r5", "3月12日 10:00"],
          ["r6", "3月7日 10:00"],
        ],
      );
      await visible(jobRow(page, "r2"), "没发出去");
      await visible(jobRow(page, "r5"), "已取消");
      await checkA11y(page, `jobs, ${scheme}`);
      await opened.finish(`panel-jobs-${scheme}`);
    });
  }

  it("shows its loading line until the first answer, then the empty sections", async () => {
    const core = pageRoutes(createFixtureCore());
    const held = gate();
    core.handlers.unshift((method, path) => (path === "/v1/results?days=7" ? held.promise.then(() => ({ status: 200, body: { results: [] } })) : undefined));
    const opened = await harness.open("/index.html#/jobs", { mode: "host", core, clock: T });
    const { page } = opened;
    await visible(page, "正在读取任务…");
    held.open();
    await visible(page, "没有正在处理的任务。");
    await visible(page, "没有排队的任务。");
    await visible(page, "最近 7 天还没有处理过任务");
    assert.equal(await page.getByText("0 个", { exact: true }).count(), 3);
    await checkA11y(page, "jobs, empty");
    await opened.finish("panel-jobs-empty");
  });

  it("says what went wrong when the first read fails, with no empty lists, until a read works", async () => {
    const core = pagesCore();
    core.failures.set("/v1/results", "unavailable");
    const opened = await harness.open("/index.html#/jobs", { mode: "host", core, clock: T });
    const { page } = opened;
    await visible(page, "没能读取任务");
    await visible(page, "溪石舟没有响应，请稍等片刻");
    await page.getByRole("button", { name: "重试" }).waitFor();
    assert.equal(await page.getByText(/^0 个$|^没有正在处理的任务。$|^最近 7 天还没有处理过任务$/).count(), 0);
    await opened.shot("panel-jobs-failed");
    core.failures.clear();
    await visible(jobRow(page, "r1"), "早春上新");
    await opened.finish();
  });

  it("keeps the lists when a later poll fails", async () => {
    const core = pagesCore();
    const opened = await harness.open("/index.html#/jobs", { mode: "host", core, clock: T });
    const { page } = opened;
    await visible(jobRow(page, "r1"), "早春上新");
    core.failures.set("/v1/results", "unavailable");
    // The poll after a failed one comes once the page has taken that failure in.
    const failed = () => core.requests.filter((r) => r.path.startsWith("/v1/results")).length;
    const before = failed();
    await until(() => failed() >= before + 2);
    await visible(jobRow(page, "r1"), "早春上新");
    await opened.finish();
  });
});
