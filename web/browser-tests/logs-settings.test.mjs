// The logs and settings pages in Chromium under the built page's policy: in
// preview mode and host mode against the fixture core, and against the
// build's stand-in core for the realistic week of events, diagnostics of an
// exact size and its settings model.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { createFixtureCore } from "./fixture-core.mjs";
import { startHarness } from "./panel-harness.mjs";
import { pageTimersRun, until } from "./pages-helpers.mjs";
import { standinMissing, startStandin } from "./standin-core.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const visible = (page, text) => page.getByText(text, { exact: true }).first().waitFor({ state: "visible" });
const gone = (page, text) => page.getByText(text, { exact: true }).waitFor({ state: "detached" });
const toast = (page, title) => page.locator("[data-sonner-toast]").filter({ hasText: title });
const list = (page) => page.getByTestId("log-list");
const lineTexts = (page) => list(page).locator("li").evaluateAll((lis) => lis.map((li) => li.innerText.replace(/\s+/g, " ").trim()));
const listAtBottom = (page) =>
  page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="log-list"]');
    return el.scrollHeight - el.scrollTop - el.clientHeight <= 1;
  });
const headers = (page) => list(page).locator("h2").allInnerTexts();
// Screenshots wait for the toasts and dialogs to finish coming in.
async function shot(page, name) {
  if (!process.env.QLM_SHOTS_DIR) return;
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity || a.playState !== "running"),
  );
  await page.screenshot({ path: `${process.env.QLM_SHOTS_DIR}/${name}.png` });
}
const requestsTo = (core, method, path) => core.requests.filter((r) => r.method === method && r.path === path);

// The page's clock in the tests with dates: Friday 14 March 2025, 10:00 local time.
const NOW = new Date(2025, 2, 14, 10, 0, 0).getTime();
const at = (daysAgo, h, m = 0, s = 0) => new Date(2025, 2, 14 - daysAgo, h, m, s).toISOString();

const WEEK = [
  { id: 1, ts: at(3, 9, 30), event: "job_received", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品图文" },
  { id: 2, ts: at(3, 9, 31), event: "job_finished", outcome: "succeeded", platform: "xiaohongshu", account_name: "青禾日常" },
  { id: 3, ts: at(1, 23, 59, 59), event: "login_check", status: "expiring", platform: "douyin", account_name: "青禾官方" },
  { id: 4, ts: at(1, 23, 59, 59), event: "heartbeat" },
  { id: 5, ts: at(0, 0, 0, 0), event: "job_finished", outcome: "failed", platform: "bilibili", title: "开箱测评", message: "视频转码失败，平台返回了一个很长的错误说明，需要换一个格式重新上传后再发布" },
  { id: 6, ts: at(0, 8, 5, 7), event: "status", state_label: "在线" },
];

describe("logs page", () => {
  it("groups the lines by day under sticky headers, with times, tags and the problems filter", async () => {
    const core = createFixtureCore();
    core.events = WEEK;
    const opened = await harness.open("/index.html#/logs", { mode: "preview", core, clock: NOW });
    const { page } = opened;
    await visible(page, "日志");
    await visible(page, "桌面端做过的每一步。诊断包不含账号登录信息和发布内容，由你决定要不要发给客服。");
    await visible(page, "状态：在线");
    assert.deepEqual(await headers(page), ["3月11日", "昨天", "今天"]);
    assert.deepEqual(await lineTexts(page), [
      "09:30:00 收到任务：小红书 · 青禾日常「春季新品图文」",
      "09:31:00 小红书 · 青禾日常：已发布",
      "23:59:59 注意 抖音 · 青禾官方：已检查登录状态",
      "00:00:00 问题 B站「开箱测评」：视频转码失败，平台返回了一个很长的错误说明，需要换一个格式重新上传后再发布",
      "08:05:07 状态：在线",
    ]);
    const times = list(page).locator("time");
    assert.match(await times.first().evaluate((el) => getComputedStyle(el).fontFamily), /Mono/);
    assert.equal(await list(page).evaluate((el) => el.classList.contains("selectable")), true);
    const box = await list(page).boundingBox();
    assert.ok(box.height >= 320, `list height ${box.height}`);
    // The list fills the page down to the main area's bottom padding.
    const main = await page.locator("main").boundingBox();
    assert.ok(Math.abs(box.y + box.height - (main.y + main.height - 32)) <= 1, "list fills the page");
    const error = list(page).locator('li[data-level="error"] span').last();
    assert.match(await error.evaluate((el) => getComputedStyle(el).color), /oklch|rgb/);
    assert.notEqual(
      await error.evaluate((el) => getComputedStyle(el).color),
      await list(page).locator('li[data-level="info"] span').last().evaluate((el) => getComputedStyle(el).color),
    );
    await checkA11y(page, "logs, light");
    await opened.finish("logs-light");

    const dark = await harness.open("/index.html?theme=dark#/logs", { mode: "preview", core, clock: NOW });
    await visible(dark.page, "状态：在线");
    await checkA11y(dark.page, "logs, dark");
    await dark.finish("logs-dark");
  });

  it("filters to problems, and says when there are none or no lines at all", async () => {
    const core = createFixtureCore();
    core.events = WEEK;
    const opened = await harness.open("/index.html#/logs", { mode: "preview", core, clock: NOW });
    const { page } = opened;
    await visible(page, "状态：在线");
    const all = page.getByRole("button", { name: "全部" });
    const problems = page.getByRole("button", { name: "只看问题" });
    assert.equal(await all.getAttribute("aria-pressed"), "true");
    await problems.click();
    assert.equal(await problems.getAttribute("aria-pressed"), "true");
    assert.equal(await all.getAttribute("aria-pressed"), "false");
    assert.deepEqual(await headers(page), ["昨天", "今天"]);
    assert.equal((await lineTexts(page)).length, 2);
    await opened.finish("logs-problems");

    core.events = WEEK.filter((e) => e.id !== 3 && e.id !== 5);
    const quiet = await harness.open("/index.html#/logs", { mode: "preview", core, clock: NOW });
    await visible(quiet.page, "状态：在线");
    await quiet.page.getByRole("button", { name: "只看问题" }).click();
    await visible(quiet.page, "没有问题记录");
    await quiet.page.getByRole("button", { name: "全部" }).click();
    await gone(quiet.page, "没有问题记录");
    await quiet.finish();

    core.events = [];
    const empty = await harness.open("/index.html#/logs", { mode: "preview", core, clock: NOW });
    await visible(empty.page, "还没有日志");
    await checkA11y(empty.page, "logs, empty");
    await empty.finish("logs-empty");
  });

  it("follows new lines at the bottom, stays where the user scrolled, and keeps the day header on top", async () => {
    const core = createFixtureCore();
    const event = (id) => ({ id, ts: at(0, 9, 0, id % 60), event: "status", state_label: `第 ${id} 行` });
    core.events = Array.from({ length: 60 }, (_, i) => event(i + 1));
    const opened = await harness.open("/index.html#/logs", { mode: "preview", core, clock: NOW });
    const { page } = opened;
    const gap = () => list(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await visible(page, "状态：第 60 行");
    assert.ok((await gap()) <= 1, "starts at the newest line");
    await checkA11y(page, "logs, a list that scrolls");

    core.events.push(event(61), event(62));
    await visible(page, "状态：第 62 行");
    assert.ok((await gap()) <= 1, "follows new lines");

    // Scrolled up: new lines do not move the list, and the header stays on top.
    await list(page).evaluate((el) => (el.scrollTop = 400));
    core.events.push(event(63));
    await page.getByText("状态：第 63 行").waitFor({ state: "attached" });
    assert.equal(await list(page).evaluate((el) => el.scrollTop), 400);
    const header = await list(page).locator("h2").boundingBox();
    const box = await list(page).boundingBox();
    assert.ok(Math.abs(header.y - box.y) <= 1, `header at ${header.y}, list at ${box.y}`);

    // Within 80 px of the bottom counts as the bottom.
    await list(page).evaluate((el) => (el.scrollTop = el.scrollHeight - el.clientHeight - 70));
    core.events.push(event(64));
    await page.getByText("状态：第 64 行").waitFor({ state: "attached" });
    await listAtBottom(page);
    await opened.finish();
  });

  it("holds at most 2000 lines and keeps following the newest at the cap", async () => {
    const core = createFixtureCore();
    const event = (id) => ({ id, ts: at(0, 9), event: "status", state_label: `行 ${id}` });
    const add = (from, to) => {
      for (let id = from; id <= to; id++) core.events.push(event(id));
    };
    const opened = await harness.open("/index.html#/logs", { mode: "host", core, clock: NOW });
    const { page } = opened;
    // Each poll reads the 500 newest events: feed them 500 at a time.
    for (let last = 500; last <= 2000; last += 500) {
      add(last - 499, last);
      await page.getByText(`状态：行 ${last}`, { exact: true }).waitFor({ state: "attached" });
    }
    add(2001, 2003);
    await page.getByText("状态：行 2003", { exact: true }).waitFor({ state: "attached" });
    const texts = await lineTexts(page);
    assert.equal(texts.length, 2000);
    assert.deepEqual([texts[0], texts.at(-1)], ["09:00:00 状态：行 4", "09:00:00 状态：行 2003"]);
    await listAtBottom(page);
    await opened.finish();
  });

  it("takes a restarted core's lines in place of the old ones", async () => {
    const core = createFixtureCore();
    core.events = Array.from({ length: 30 }, (_, i) => ({ id: 571 + i, ts: at(0, 9), event: "status", state_label: `旧 ${571 + i}` }));
    const opened = await harness.open("/index.html#/logs", { mode: "host", core, clock: NOW });
    const { page } = opened;
    await visible(page, "状态：旧 600");
    // The same window again changes nothing: the poll after the next one
    // comes once the page has taken the next one's answer in.
    const reads = () => core.requests.filter((r) => r.method === "GET" && r.path.startsWith("/v1/events/recent?"));
    const seen = reads().length;
    await until(() => reads().length >= seen + 2);
    assert.equal((await lineTexts(page)).length, 30);
    // At rest, a poll reads only the newest few events, not the whole window.
    assert.deepEqual(new Set(reads().slice(1).map((r) => r.path)), new Set(["/v1/events/recent?limit=50"]));

    core.events = Array.from({ length: 5 }, (_, i) => ({ id: i + 1, ts: at(0, 9, 30), event: "status", state_label: `新 ${i + 1}` }));
    await visible(page, "状态：新 5");
    assert.deepEqual(
      (await lineTexts(page)).map((t) => t.replace(/^\S+ /, "")),
      ["状态：新 1", "状态：新 2", "状态：新 3", "状态：新 4", "状态：新 5"],
    );
    await opened.finish();
  });

  it("exports the diagnostics package in preview: its size, no folder to open", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html#/logs", { mode: "preview", core });
    const { page } = opened;
    await page.getByRole("button", { name: "导出诊断包" }).click();
    const shown = toast(page, "诊断包已导出");
    await shown.waitFor({ state: "visible" });
    assert.equal(await shown.locator("[data-description]").innerText(), "3 MB。需要时发给客服，不发也没关系。");
    assert.equal(await shown.getByRole("button", { name: "打开所在文件夹" }).count(), 0);
    await opened.finish();
  });

  it("exports in the host: busy while it runs, then opens the folder of the package; failures say so", async () => {
    const core = createFixtureCore();
    core.events = WEEK;
    let release;
    core.holds.set("/v1/diagnostics", new Promise((resolve) => (release = resolve)));
    const opened = await harness.open("/index.html#/logs", { mode: "host", core, clock: NOW });
    const { page, calls, setHost } = opened;
    await page.getByRole("button", { name: "导出诊断包" }).click();
    const busy = page.getByRole("button", { name: "正在导出…" });
    await busy.waitFor({ state: "visible" });
    assert.equal(await busy.isDisabled(), true);
    release();
    core.holds.clear();
    const shown = toast(page, "诊断包已导出");
    await shown.waitFor({ state: "visible" });
    assert.equal(await page.getByRole("button", { name: "导出诊断包" }).isEnabled(), true);
    await checkA11y(page, "logs with the exported toast");
    await shot(page, "logs-exported");
    await shown.getByRole("button", { name: "打开所在文件夹" }).click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.command === "reveal_file"));
    assert.deepEqual(
      (await calls()).filter((c) => c.command === "reveal_file"),
      [{ command: "reveal_file", args: { path: "/tmp/qlm-diagnostics-20250314-100000.zip" } }],
    );

    // The host could not show the file.
    await setHost({ failing: { reveal_file: "找不到这个文件" } });
    await page.getByRole("button", { name: "导出诊断包" }).click();
    await toast(page, "诊断包已导出").last().getByRole("button", { name: "打开所在文件夹" }).click();
    await toast(page, "找不到这个文件").waitFor({ state: "visible" });

    for (const [failure, text] of [
      [{ status: 500, body: { error: { code: "diagnostics_failed", message: "没能写出诊断包：磁盘已满" } } }, "没能写出诊断包：磁盘已满"],
      [{ status: 500, body: null }, "没能导出诊断包"],
      ["unavailable", "溪石舟没有响应，请稍等片刻"],
    ]) {
      core.failures.set("/v1/diagnostics", failure);
      await page.getByRole("button", { name: "导出诊断包" }).click();
      await toast(page, text).waitFor({ state: "visible" });
    }
    await checkA11y(page, "logs with error toasts");
    await opened.finish();
  });
});

const row = (page, label) => page.getByRole("group", { name: label, exact: true });
const hintOf = async (page, label) => (await row(page, label).locator("p").nth(1).innerText()).trim();
const switchOf = (page, label) => page.getByRole("switch", { name: label });
const checked = async (locator) => (await locator.getAttribute("aria-checked")) === "true";

async function choose(page, label, option) {
  await page.getByRole("combobox", { name: label }).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

describe("settings page", () => {
  it("shows the host's and the core's settings, and saves only the setting changed", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html#/settings", { mode: "preview", core });
    const { page } = opened;
    await visible(page, "设置");
    for (const title of ["常规", "检查与更新", "连接"]) await page.getByRole("heading", { name: title }).waitFor();
    await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="开机时自动启动"]')?.getAttribute("aria-checked") === "true");
    assert.equal(await hintOf(page, "开机时自动启动"), "启动后在后台运行，只在任务需要你操作时提醒。");
    assert.equal(await page.getByRole("combobox", { name: "同时处理的任务数" }).innerText(), "1 个");
    assert.equal(await hintOf(page, "同时处理的任务数"), "抖音固定一次一个");
    assert.deepEqual(await page.getByRole("radio").evaluateAll((rs) => rs.map((r) => r.getAttribute("aria-checked"))), ["true", "false", "false"]);
    assert.deepEqual(await row(page, "用哪个浏览器").locator("label").allInnerTexts(), ["自动选择（推荐）", "Edge 浏览器", "Chrome 浏览器"]);
    assert.equal(await hintOf(page, "用哪个浏览器"), "现在用的是「Chrome 浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。");
    assert.equal(await page.getByRole("combobox", { name: "素材缓存上限" }).innerText(), "5 GB");
    assert.equal(await hintOf(page, "素材缓存上限"), "已用 1.2 GB。发布成功一天后自动清理。");
    assert.equal(await hintOf(page, "检查这台电脑"), "发布出问题时先检查一下");
    assert.equal(await hintOf(page, "当前版本 0.3.3"), "有新版本时会提醒你，更新后自动重启。");
    assert.equal(await hintOf(page, "提前体验新版本"), "新功能会先发给提前体验的电脑，可能不太稳定。");
    assert.equal(await checked(switchOf(page, "提前体验新版本")), false);
    assert.equal(await hintOf(page, "已连接「青禾内容工作室」"), "这台电脑在控制台里叫「运营部的 MacBook Pro」。断开后，这台电脑不再接收任务。");
    await checkA11y(page, "settings, light");
    await opened.finish("settings-light");

    const dark = await harness.open("/index.html?theme=dark#/settings", { mode: "preview", core });
    await dark.page.getByRole("combobox", { name: "同时处理的任务数" }).filter({ hasText: "1 个" }).waitFor();
    await checkA11y(dark.page, "settings, dark");
    await dark.finish("settings-dark");

    const saving = await harness.open("/index.html#/settings", { mode: "preview", core });
    await saving.page.getByRole("combobox", { name: "同时处理的任务数" }).filter({ hasText: "1 个" }).waitFor();
    await choose(saving.page, "同时处理的任务数", "2 个");
    await toast(saving.page, "已保存").waitFor({ state: "visible" });
    assert.deepEqual(requestsTo(core, "PUT", "/v1/settings").map((r) => r.body), [{ max_concurrency: 2 }]);
    assert.equal(await saving.page.getByRole("combobox", { name: "同时处理的任务数" }).innerText(), "2 个");
    // The first toast may have gone by now on a slow machine: the second
    // save's toast is the one not marked before it.
    await saving.page.evaluate(() => document.querySelectorAll("[data-sonner-toast]").forEach((t) => t.setAttribute("data-seen", "")));
    await choose(saving.page, "素材缓存上限", "20 GB");
    await saving.page.locator("[data-sonner-toast]:not([data-seen])").filter({ hasText: "已保存" }).waitFor({ state: "visible" });
    assert.deepEqual(requestsTo(core, "PUT", "/v1/settings").map((r) => r.body), [{ max_concurrency: 2 }, { cache_limit_gb: 20 }]);
    await saving.finish();
  });

  it("offers the bundled browser only while it is the setting, and says when a restart is needed", async () => {
    const core = createFixtureCore();
    core.settings = { ...core.settings, browser: "bundled", browser_detected: null, cache_used_bytes: null };
    const opened = await harness.open("/index.html#/settings", { mode: "preview", core });
    const { page } = opened;
    await page.getByRole("radio", { name: "单独下载的浏览器" }).waitFor();
    assert.equal(await checked(page.getByRole("radio", { name: "单独下载的浏览器" })), true);
    assert.equal(await hintOf(page, "用哪个浏览器"), "每个账号用单独的浏览器窗口，不影响你平时用的浏览器。");
    assert.equal(await hintOf(page, "素材缓存上限"), "发布成功一天后自动清理。");
    await page.getByRole("radio", { name: "Chrome 浏览器" }).click();
    await toast(page, "已保存，重启桌面端后生效").waitFor({ state: "visible" });
    await page.getByRole("radio", { name: "单独下载的浏览器" }).waitFor({ state: "detached" });
    assert.equal(await checked(page.getByRole("radio", { name: "Chrome 浏览器" })), true);
    assert.deepEqual(requestsTo(core, "PUT", "/v1/settings").map((r) => r.body), [{ browser: "chrome" }]);
    await opened.finish("settings-restart-required");
  });

  it("puts a setting back when saving fails", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html#/settings", { mode: "host", core });
    const { page } = opened;
    const cache = page.getByRole("combobox", { name: "素材缓存上限" });
    await cache.filter({ hasText: "5 GB" }).waitFor();
    for (const [failure, text] of [
      [{ status: 400, body: { error: { code: "invalid_setting", message: "缓存上限只能是 2、5、10 或 20 GB" } } }, "缓存上限只能是 2、5、10 或 20 GB"],
      [{ status: 500, body: null }, "没能保存设置"],
    ]) {
      core.failures.set("/v1/settings", failure);
      await choose(page, "素材缓存上限", "10 GB");
      await toast(page, text).waitFor({ state: "visible" });
      await cache.filter({ hasText: "5 GB" }).waitFor();
    }
    await opened.finish();
  });

  it("runs the self-test and lists its checks", async () => {
    const core = createFixtureCore();
    let release;
    core.holds.set("/v1/self-test", new Promise((resolve) => (release = resolve)));
    const opened = await harness.open("/index.html#/settings", { mode: "preview", core });
    const { page } = opened;
    await page.getByRole("button", { name: "开始检查" }).click();
    assert.equal(await page.getByRole("button", { name: "正在检查…" }).isDisabled(), true);
    release();
    core.holds.clear();
    await visible(page, "一切正常。");
    assert.deepEqual(await page.getByRole("list", { name: "检查结果" }).locator("li").allInnerTexts(), ["后台服务运行正常", "浏览器可以启动"]);

    core.selfTest = {
      ok: false,
      checks: [
        { ok: true, message: "后台服务运行正常" },
        { ok: false, message: "没有找到可用的浏览器，请安装 Chrome 或 Edge" },
        { ok: true },
      ],
    };
    await page.getByRole("button", { name: "开始检查" }).click();
    await visible(page, "有些地方需要处理，见下面。");
    const failed = page.getByRole("list", { name: "检查结果" }).locator("li").nth(1);
    assert.equal(await failed.innerText(), "没有找到可用的浏览器，请安装 Chrome 或 Edge");
    assert.equal(await failed.getByLabel("有问题").count(), 1);
    assert.equal(await page.getByRole("list", { name: "检查结果" }).locator("li").count(), 2);
    await checkA11y(page, "settings, self-test found a problem");
    await opened.finish("settings-self-test");

    core.failures.set("/v1/self-test", { status: 500, body: null });
    const failing = await harness.open("/index.html#/settings", { mode: "host", core });
    await failing.page.getByRole("button", { name: "开始检查" }).click();
    await toast(failing.page, "没能完成检查").waitFor({ state: "visible" });
    assert.equal(await failing.page.getByRole("button", { name: "开始检查" }).isEnabled(), true);
    await failing.finish();
  });

  it("disconnects this computer: the box decides whether logins go, and the pairing screen follows", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html#/settings", { mode: "host", core });
    const { page } = opened;
    await page.getByRole("button", { name: "断开这台电脑" }).click();
    const dialog = page.getByRole("dialog", { name: "断开这台电脑？" });
    await dialog.waitFor();
    await dialog.getByText("断开后不再接收任务，已绑定到这台电脑的账号需要在其他电脑上重新扫码。以后可以重新连接。").waitFor();
    const box = dialog.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" });
    assert.equal(await checked(box), false);
    await checkA11y(page, "settings with the disconnect dialog");
    await shot(page, "settings-disconnect");
    // Ticked, cancelled, opened again: still ticked.
    await box.click();
    await dialog.getByRole("button", { name: "取消" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(requestsTo(core, "POST", "/v1/unpair").length, 0);
    await page.getByRole("button", { name: "断开这台电脑" }).click();
    assert.equal(await checked(page.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" })), true);
    await page.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" }).click();

    core.failures.set("/v1/unpair", { status: 409, body: { error: { code: "not_paired", message: "" } } });
    await page.getByRole("dialog").getByRole("button", { name: "断开这台电脑" }).click();
    await toast(page, "现在不能这样操作，请刷新后再试").waitFor({ state: "visible" });
    core.failures.set("/v1/unpair", { status: 500, body: null });
    await page.getByRole("button", { name: "断开这台电脑" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "断开这台电脑" }).click();
    await toast(page, "没能断开这台电脑").waitFor({ state: "visible" });

    core.failures.clear();
    await page.getByRole("button", { name: "断开这台电脑" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "断开这台电脑" }).click();
    await toast(page, "已断开这台电脑").waitFor({ state: "visible" });
    await visible(page, "连接到溪石舟");
    // Two failed attempts, then the one that went through.
    assert.deepEqual(requestsTo(core, "POST", "/v1/unpair").map((r) => r.body), Array(3).fill({ remove_local_logins: false }));
    await opened.finish();

    const ticked = createFixtureCore();
    const again = await harness.open("/index.html#/settings", { mode: "preview", core: ticked });
    await again.page.getByRole("button", { name: "断开这台电脑" }).click();
    await again.page.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" }).click();
    await again.page.getByRole("dialog").getByRole("button", { name: "断开这台电脑" }).click();
    await visible(again.page, "连接到溪石舟");
    assert.deepEqual(requestsTo(ticked, "POST", "/v1/unpair").map((r) => r.body), [{ remove_local_logins: true }]);
    await again.finish();
  });

  it("changes launch at login and the update channel through the host", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html#/settings", {
      mode: "host",
      core,
      host: { shellInfo: { version: "0.3.6", os: "linux", autostart: false, update_channel: "beta" }, autostartAnswer: false },
    });
    const { page, calls, setHost } = opened;
    const autostart = switchOf(page, "开机时自动启动");
    const beta = switchOf(page, "提前体验新版本");
    await visible(page, "当前版本 0.3.6");
    assert.deepEqual([await checked(autostart), await checked(beta)], [false, true]);

    // The login item did not take: the switch shows the host's answer.
    await autostart.click();
    await page.waitForFunction(() => window.__host.calls.some((c) => c.command === "set_autostart"));
    await page.waitForFunction(() => !document.querySelector('[role="switch"][aria-label="开机时自动启动"]').disabled);
    assert.equal(await checked(autostart), false);
    await setHost({ autostartAnswer: null });
    await autostart.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="开机时自动启动"]').getAttribute("aria-checked") === "true");
    await setHost({ failing: { set_autostart: "没能修改开机启动设置" } });
    await autostart.click();
    await toast(page, "没能修改开机启动设置").waitFor({ state: "visible" });
    assert.equal(await checked(autostart), true);
    assert.deepEqual(
      (await calls()).filter((c) => c.command === "set_autostart").map((c) => c.args),
      [{ enabled: true }, { enabled: true }, { enabled: false }],
    );

    // A failed change of channel leaves the switch, without a word.
    await setHost({ failing: { set_update_channel: "无效的更新渠道" } });
    await beta.click();
    await page.waitForFunction(() => window.__host.calls.filter((c) => c.command === "set_update_channel").length === 1);
    await page.waitForFunction(() => !document.querySelector('[role="switch"][aria-label="提前体验新版本"]').disabled);
    assert.equal(await checked(beta), true);
    // A toast would show one timer after the failure.
    await pageTimersRun(page);
    assert.equal(await toast(page, "无效的更新渠道").count(), 0);
    await setHost({ failing: {} });
    await beta.click();
    await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="提前体验新版本"]').getAttribute("aria-checked") === "false");
    assert.deepEqual(
      (await calls()).filter((c) => c.command === "set_update_channel").map((c) => c.args),
      [{ channel: "stable" }, { channel: "stable" }],
    );
    await opened.finish();
  });

  it("shows an update the host holds, installs it, and checks again after a failure", async () => {
    const core = createFixtureCore();
    const opened = await harness.open("/index.html?theme=dark#/settings", {
      mode: "host",
      core,
      host: { pendingUpdate: { version: "0.4.0", notes: "修复了扫码登录偶尔卡住的问题。" } },
    });
    const { page, calls, setHost } = opened;
    await visible(page, "有新版本 0.4.0。修复了扫码登录偶尔卡住的问题。");
    await shot(page, "settings-update-dark");
    await setHost({ failing: { install_update: "更新没有完成，请稍后再试" } });
    await page.getByRole("button", { name: "更新并重启" }).click();
    await toast(page, "更新没有完成，请稍后再试").waitFor({ state: "visible" });
    assert.equal(await page.getByRole("button", { name: "更新并重启" }).isEnabled(), true);
    await checkA11y(page, "settings with an update and an error toast, dark");

    await setHost({ failing: {}, checkUpdate: null });
    // Switching the channel forgets the update found on the old one.
    await switchOf(page, "提前体验新版本").click();
    await visible(page, "有新版本时会提醒你，更新后自动重启。");
    await page.getByRole("button", { name: "检查更新" }).click();
    await visible(page, "已经是最新版本。");

    await setHost({ failing: { check_update: "没能检查更新，请检查网络后重试" } });
    await page.getByRole("button", { name: "检查更新" }).click();
    await toast(page, "没能检查更新，请检查网络后重试").waitFor({ state: "visible" });
    await visible(page, "已经是最新版本。");
    // Closed, so that the same words showing again are the next refusal's
    // (toasts also go by themselves after a few seconds).
    await toast(page, "没能检查更新，请检查网络后重试").locator("[data-close-button]").click();
    await toast(page, "没能检查更新，请检查网络后重试").waitFor({ state: "detached" });
    await setHost({ failing: { check_update: "Command check_update not found" } });
    await page.getByRole("button", { name: "检查更新" }).click();
    await toast(page, "没能检查更新，请检查网络后重试").waitFor({ state: "visible" });
    assert.equal((await calls()).filter((c) => c.command === "check_update").length, 3);

    await setHost({ failing: {}, checkUpdate: { version: "0.4.1", notes: null } });
    await page.getByRole("button", { name: "检查更新" }).click();
    await visible(page, "有新版本 0.4.1。");
    await page.getByRole("button", { name: "更新并重启" }).click();
    // The application restarts; until then the button waits.
    const busy = page.getByRole("button", { name: "正在更新…" });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    const commands = (await calls()).map((c) => c.command).filter((c) => /update/.test(c));
    assert.deepEqual(commands, ["pending_update", "install_update", "set_update_channel", "check_update", "check_update", "check_update", "check_update", "install_update"]);
    await opened.finish();
  });
});

describe("against the stand-in core", { skip: standinMissing }, () => {
  let core;
  let tmp;

  before(async () => {
    tmp = mkdtempSync(join(tmpdir(), "qlm-standin-"));
    core = await startStandin({ QLM_STANDIN_SCENARIO: "full", QLM_STANDIN_PAIRED: "1", TMPDIR: tmp });
  });

  after(async () => {
    await core?.stop();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  });

  it("shows its week of events by day and exports a package of the size it reports", async () => {
    await core.control("control", { diagnostics_bytes: 3565158 });
    for (const [scheme, query] of [
      ["light", ""],
      ["dark", "?theme=dark"],
    ]) {
      const opened = await harness.open(`/index.html${query}#/logs`, { mode: "host", core });
      const { page, calls } = opened;
      await list(page).locator("li").first().waitFor();
      const days = await headers(page);
      assert.equal(days.at(-1), "今天");
      assert.ok(days.includes("昨天"), days.join(","));
      assert.ok((await lineTexts(page)).length >= 30);
      await checkA11y(page, `logs on the stand-in core, ${scheme}`);
      await opened.finish(`standin-logs-${scheme}`);
      if (scheme === "dark") continue;

      const again = await harness.open("/index.html#/logs", { mode: "host", core });
      await again.page.getByRole("button", { name: "导出诊断包" }).click();
      const shown = toast(again.page, "诊断包已导出");
      await shown.waitFor({ state: "visible" });
      assert.equal(await shown.locator("[data-description]").innerText(), "3 MB。需要时发给客服，不发也没关系。");
      await shown.getByRole("button", { name: "打开所在文件夹" }).click();
      await again.page.waitForFunction(() => window.__host.calls.some((c) => c.command === "reveal_file"));
      const reveal = (await again.calls()).find((c) => c.command === "reveal_file");
      assert.ok(reveal.args.path.startsWith(tmp + "/") && reveal.args.path.endsWith(".zip"), reveal.args.path);
      assert.equal(statSync(reveal.args.path).size, 3565158);
      await again.finish();
      void calls;
    }
  });

  it("saves its settings, runs its self-test and disconnects", async () => {
    for (const [scheme, query] of [
      ["light", ""],
      ["dark", "?theme=dark"],
    ]) {
      const opened = await harness.open(`/index.html${query}#/settings`, { mode: "host", core });
      const { page } = opened;
      await visible(page, "现在用的是「Chrome 浏览器」。每个账号用单独的浏览器窗口，不影响你平时用的浏览器。");
      await page.getByRole("button", { name: "开始检查" }).click();
      await visible(page, "有些地方需要处理，见下面。");
      await visible(page, "有 1 个账号要重新扫码登录");
      await checkA11y(page, `settings with the stand-in's self-test, ${scheme}`);
      await opened.finish(`standin-settings-${scheme}`);
    }

    const opened = await harness.open("/index.html#/settings", { mode: "host", core });
    const { page } = opened;
    await page.getByRole("combobox", { name: "同时处理的任务数" }).filter({ hasText: "1 个" }).waitFor();
    await choose(page, "同时处理的任务数", "3 个");
    await toast(page, "已保存").waitFor({ state: "visible" });
    await page.getByRole("radio", { name: "Edge 浏览器" }).click();
    await toast(page, "已保存，重启桌面端后生效").waitFor({ state: "visible" });
    await page.getByRole("radio", { name: "Edge 浏览器", checked: true }).waitFor();
    assert.equal(await page.getByRole("combobox", { name: "同时处理的任务数" }).innerText(), "3 个");

    await page.getByRole("button", { name: "断开这台电脑" }).click();
    await page.getByRole("checkbox", { name: "同时移除这台电脑上的账号登录" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "断开这台电脑" }).click();
    await toast(page, "已断开这台电脑").waitFor({ state: "visible" });
    await visible(page, "连接到溪石舟");
    await opened.finish();
  });
});
