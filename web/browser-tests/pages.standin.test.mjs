// The home, jobs and accounts pages against the stand-in core's "full" data
// set, its clock frozen at T and the page's clock with it, in host mode
// under the app's policy: the texts the core's real answers give.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { startHarness } from "./panel-harness.mjs";
import { T } from "./pages-fixture.mjs";
import { section, visible } from "./pages-helpers.mjs";
import { localIso, standinMissing as skip, startStandin } from "./standin-core.mjs";

let harness;
let core;

before(async () => {
  if (skip) return;
  harness = await startHarness();
  core = await startStandin({
    QLM_STANDIN_PAIRED: "1",
    QLM_STANDIN_SCENARIO: "full",
    QLM_STANDIN_NOW: localIso(T),
    QLM_STANDIN_LOGIN_SECS: "1",
    QLM_STANDIN_DEVICE_NAME: "运营部的台式机",
  });
});

after(async () => {
  await core?.stop();
  await harness?.close();
});

const id = (n) => `0f5e1a2b-0000-4000-8000-${String(n).padStart(12, "0")}`;
const open = (path, colorScheme = "light") => harness.open(path, { mode: "host", core, clock: T, colorScheme });

describe("pages on the stand-in core", { skip }, () => {
  for (const scheme of ["light", "dark"]) {
    it(`home: the countdowns and today's tiles (${scheme})`, async () => {
      const opened = await open(`/index.html${scheme === "dark" ? "?theme=dark" : ""}`, scheme);
      const { page } = opened;
      const assisted = page.locator(`[data-job="${id(1)}"]`);
      await visible(assisted, "还剩 15:00，超时后改为人工发布");
      assert.equal(await assisted.getByRole("progressbar").getAttribute("aria-valuenow"), "50");
      await visible(page.locator(`[data-job="${id(2)}"]`), "还剩 05:00");
      // Today: 11 (published 5 min ago) and 13 (at midnight) published, 12 failed.
      await page.waitForFunction(() => document.querySelector("main .grid")?.innerText.replace(/\s+/g, " ") === "排队中 2 今天已发布 2 今天没发出去 1");
      await checkA11y(page, `home on the stand-in core, ${scheme}`);
      await opened.finish(`standin-home-${scheme}`);
    });

    it(`jobs: the last 7 days to the second (${scheme})`, async () => {
      const opened = await open(`/index.html${scheme === "dark" ? "?theme=dark" : ""}#/jobs`, scheme);
      const { page } = opened;
      const recent = section(page, "最近 7 天");
      // 11 to 19; 20 (7 days and a second ago) is dropped here, 21 never sent.
      await visible(recent, "9 个");
      const ids = await recent.locator("li").evaluateAll((items) => items.map((li) => li.dataset.job));
      assert.deepEqual(ids, [11, 12, 13, 14, 15, 16, 17, 18, 19].map(id));
      await visible(section(page, "进行中"), "3 个");
      await visible(section(page, "排队中"), "2 个");
      await checkA11y(page, `jobs on the stand-in core, ${scheme}`);
      await opened.finish(`standin-jobs-${scheme}`);
    });

    it(`accounts: every state (${scheme})`, async () => {
      const opened = await open(`/index.html${scheme === "dark" ? "?theme=dark" : ""}#/accounts`, scheme);
      const { page } = opened;
      await page.locator("li[data-account]").nth(8).waitFor();
      // bilibili before douyin among those on other computers.
      const badges = await page.locator("li[data-account] > [data-tone]").allInnerTexts();
      assert.deepEqual(badges, ["要重新登录", "快过期", "等你扫码", "正在检查", "状态未知", "已登录", "未登录", "在「办公室的 MacBook」上", "在其他电脑"]);
      await checkA11y(page, `accounts on the stand-in core, ${scheme}`);
      await opened.finish(`standin-accounts-${scheme}`);
    });
  }

  it("accounts: a scan login that finishes, and one moved here from another computer", async () => {
    const opened = await open("/index.html#/accounts");
    const { page } = opened;
    const weibo = page.locator("li[data-account]").filter({ hasText: "青石文化微博" });
    await weibo.getByRole("button", { name: "扫码登录" }).click();
    await visible(page, "已打开登录页，请用手机扫码");
    await visible(page, "扫码登录成功");
    await visible(weibo, "已登录");

    const tea = page.locator("li[data-account]").filter({ hasText: "青石茶舍抖音" });
    await tea.getByRole("button", { name: "改到这台电脑" }).click();
    await visible(page, "「青石茶舍抖音」目前在「另一台电脑」上。");
    await page.getByRole("dialog").getByRole("button", { name: "扫码登录" }).click();
    await visible(page, "扫码成功后，这个账号的任务改由这台电脑处理");
    await visible(tea, "已登录");
    await opened.finish();
  });
});
