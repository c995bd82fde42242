// The sign-in page in Chromium under the app's exact policy: every phase in
// preview mode (?view=…) and in host mode (fake bridge), its texts, buttons,
// commands and busy flag.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { checkA11y } from "./axe.mjs";
import { startHarness } from "./panel-harness.mjs";
import { allRest, endless } from "./serve.mjs";

let harness;

before(async () => {
  harness = await startHarness();
});

after(async () => {
  await harness?.close();
});

const CANCELLED_MESSAGE = "核对码多次输错，这次登录已取消";

// Each phase: its payload, the page's lines of text in order (button labels
// included), and the command each button sends.
const PHASES = {
  loading: { view: { phase: "loading" }, lines: ["正在打开溪石舟…"], buttons: {} },
  offline: {
    view: { phase: "offline" },
    lines: ["网络中断，正在重试", "连上网络后会自动打开溪石舟。这台电脑上正在进行的发布不受影响。", "立即重试", "这台电脑"],
    buttons: { 立即重试: ["retry_connect", null], 这台电脑: ["open_local", { route: "/" }] },
  },
  signed_out: {
    view: { phase: "signed_out", message: null },
    lines: ["登录溪石舟", "会在浏览器里打开溪石舟，登录后点「允许」，就会回到这里。", "在浏览器中登录", "这台电脑"],
    buttons: { 在浏览器中登录: ["auth_start", null], 这台电脑: ["open_local", { route: "/" }] },
  },
  starting: { view: { phase: "starting" }, lines: ["正在准备登录…"], buttons: {} },
  waiting: {
    view: {
      phase: "waiting",
      display_code: "K7QX2P",
      verification_uri: "https://app.quillmarsh.com/desktop/verify?code=K7QX2P",
      expires_in: 600,
    },
    lines: [
      "在浏览器里输入下面的核对码，然后点允许",
      "K7QX2P",
      "不分大小写。不是你自己打开的登录页面，不要输入。",
      "等待浏览器确认…",
      "重新打开浏览器",
      "取消",
    ],
    buttons: { 重新打开浏览器: ["auth_start", null], 取消: ["auth_cancel", null] },
  },
  cancelled: {
    view: { phase: "cancelled", message: CANCELLED_MESSAGE },
    lines: [CANCELLED_MESSAGE, "为了安全，这次登录不能再用了。重新开始会生成新的核对码。", "重新开始", "这台电脑"],
    buttons: { 重新开始: ["auth_start", null], 这台电脑: ["open_local", { route: "/" }] },
  },
  finishing: { view: { phase: "finishing" }, lines: ["已允许，正在打开溪石舟…"], buttons: {} },
  signed_in: { view: { phase: "signed_in" }, lines: ["正在打开溪石舟…"], buttons: {} },
};

const lines = async (page) =>
  (await page.locator("main").innerText())
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);

const button = (page, label) => page.getByRole("button", { name: label, exact: true });
const style = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el)[p], property);

// Waits for the phase's first line, then checks all of its text.
async function shows(page, phase, expected = PHASES[phase].lines) {
  await page.getByText(expected[0], { exact: true }).first().waitFor({ state: "visible" });
  assert.deepEqual(await lines(page), expected, phase);
  await page.locator('main img[src="/brand/logo-mark-192.png"]').waitFor({ state: "visible" });
}

// The look the page promises for each phase: sizes, colours, the code line.
async function checkLook(page, phase) {
  const spinner = page.locator("main p:has(svg.animate-spin)");
  if (["loading", "signed_in", "finishing", "starting", "waiting"].includes(phase)) {
    assert.equal(await style(spinner, "fontSize"), "14px", phase);
  } else {
    assert.equal(await spinner.count(), 0, phase);
  }
  const heading = page.locator("main h1");
  const size = { offline: "15px", signed_out: "20px", waiting: "18px", cancelled: "17px" }[phase];
  if (size) assert.equal(await style(heading, "fontSize"), size, phase);
  else assert.equal(await heading.count(), 0, phase);

  const primary = { signed_out: "在浏览器中登录", cancelled: "重新开始" }[phase];
  if (primary) assert.ok((await button(page, primary).boundingBox()).height >= 40, "large button");

  if (phase === "waiting") {
    const code = page.getByRole("group", { name: "核对码" });
    assert.deepEqual(await code.locator("span").allInnerTexts(), ["K7Q", "X2P"]);
    assert.equal(await style(code, "fontSize"), "44px");
    assert.equal(await style(code, "fontWeight"), "600");
    assert.equal(await style(code, "letterSpacing"), "11px");
    assert.match(await style(code, "fontFamily"), /mono/i);
    assert.equal(await style(code.locator("span").nth(1), "marginLeft"), `${0.6 * 44}px`);
    // Selectable, and copied without spaces or line breaks.
    const copied = await code.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      const text = selection.toString();
      selection.removeAllRanges();
      return text;
    });
    assert.equal(copied, "K7QX2P");
  }
  // The verification URL is never shown.
  assert.ok(!(await page.locator("main").innerText()).includes("http"), phase);
}

describe("sign-in page, preview", () => {
  for (const phase of Object.keys(PHASES).filter((p) => p !== "signed_in")) {
    it(`shows ${phase} from ?view=${phase}, light and dark; its buttons do nothing`, async () => {
      for (const colorScheme of ["light", "dark"]) {
        const opened = await harness.open(`/shell.html?view=${phase}`, { mode: "preview", colorScheme });
        const { page } = opened;
        await shows(page, phase);
        await checkLook(page, phase);
        await checkA11y(page, `${phase}, ${colorScheme}`);
        await opened.shot(`signin-${phase}-${colorScheme}`);
        for (const label of Object.keys(PHASES[phase].buttons)) await button(page, label).click();
        await shows(page, phase);
        await opened.finish();
      }
    });
  }

  it("shows signed_out with no message for no, unknown and signed_in views", async () => {
    for (const search of ["", "?view=signed_in", "?view=bogus", "?view=toString", "?theme=dark"]) {
      const opened = await harness.open(`/shell.html${search}`, { mode: "preview" });
      await shows(opened.page, "signed_out");
      await opened.finish();
    }
  });
});

describe("sign-in page, host", () => {
  it("shows the answered view, then every phase the host sends, and sends each button's command", async () => {
    const opened = await harness.open("/shell.html", { mode: "host", host: { shellView: PHASES.offline.view } });
    const { page } = opened;
    await shows(page, "offline");
    for (const [phase, { view, buttons }] of Object.entries(PHASES)) {
      await opened.emit("shell://view", view);
      await shows(page, phase);
      await checkLook(page, phase);
      for (const [label, [command, args]] of Object.entries(buttons)) {
        const before = (await opened.calls()).length;
        await button(page, label).click();
        await page.waitForFunction((n) => window.__host.calls.length > n, before);
        assert.deepEqual((await opened.calls()).slice(before), [{ command, args }], label);
      }
    }
    const calls = await opened.calls();
    assert.deepEqual(calls.slice(0, 2), [{ listen: "shell://view" }, { command: "shell_view", args: null }]);
    await opened.finish();
  });

  it("shows the reason a sign-in ended in red, and no red line without one", async () => {
    for (const [message, name] of [
      ["登录已过期，请重新登录", "signin-signed_out-message"],
      ["", null],
      [null, null],
    ]) {
      for (const colorScheme of ["light", "dark"]) {
        const opened = await harness.open("/shell.html", {
          mode: "host",
          colorScheme,
          host: { shellView: { phase: "signed_out", message } },
        });
        const { page } = opened;
        const base = PHASES.signed_out.lines;
        await shows(page, "signed_out", message ? [...base.slice(0, 2), message, ...base.slice(2)] : base);
        if (message) {
          const line = page.getByText(message, { exact: true });
          assert.equal(await style(line, "fontSize"), "13px");
          const red = await line.evaluate((el) => {
            const probe = document.createElement("span");
            probe.style.color = "var(--danger)";
            el.append(probe);
            const colour = getComputedStyle(probe).color;
            probe.remove();
            return getComputedStyle(el).color === colour;
          });
          assert.ok(red, "message in the danger colour");
          await checkA11y(page, `signed_out with a message, ${colorScheme}`);
        }
        await opened.finish(name && `${name}-${colorScheme}`);
      }
    }
  });

  it("shows the logo alone for a view it does not know", async () => {
    const opened = await harness.open("/shell.html", { mode: "host", host: { shellView: { phase: "paused" } } });
    const { page } = opened;
    await page.locator('main img[src="/brand/logo-mark-192.png"]').waitFor({ state: "visible" });
    await page.getByText("正在打开溪石舟…").waitFor({ state: "detached" });
    assert.deepEqual(await lines(page), []);
    await opened.finish();
  });

  it("disables only the primary button while busy, and ignores a second click", async () => {
    for (const [phase, label] of [
      ["signed_out", "在浏览器中登录"],
      ["cancelled", "重新开始"],
    ]) {
      const opened = await harness.open("/shell.html", {
        mode: "host",
        host: { shellView: PHASES[phase].view, held: ["auth_start", "auth_cancel"], failing: { auth_start: "forbidden" } },
      });
      const { page } = opened;
      await shows(page, phase);
      await button(page, label).click();
      assert.equal(await button(page, label).isDisabled(), true, label);
      await button(page, label).click({ force: true });
      assert.equal(await button(page, "这台电脑").isDisabled(), false);
      // The call fails: the flag clears and nothing is shown.
      await page.evaluate(() => window.__release("auth_start"));
      await page.waitForFunction((l) => {
        const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === l);
        return b && !b.disabled;
      }, label);
      assert.deepEqual(await lines(page), PHASES[phase].lines);
      assert.equal((await opened.calls()).filter((c) => c.command === "auth_start").length, 1);
      await opened.finish();
    }
  });

  it("never disables the waiting phase's buttons; a pending cancel keeps the next primary button disabled", async () => {
    const opened = await harness.open("/shell.html", {
      mode: "host",
      host: { shellView: PHASES.waiting.view, held: ["auth_start", "auth_cancel"] },
    });
    const { page } = opened;
    await shows(page, "waiting");
    await button(page, "重新打开浏览器").click();
    await button(page, "重新打开浏览器").click();
    await button(page, "取消").click();
    assert.equal(await button(page, "重新打开浏览器").isDisabled(), false);
    assert.equal(await button(page, "取消").isDisabled(), false);
    const calls = (await opened.calls()).filter((c) => c.command?.startsWith("auth_")).map((c) => c.command);
    assert.deepEqual(calls, ["auth_start", "auth_start", "auth_cancel"]);
    await opened.emit("shell://view", PHASES.signed_out.view);
    await shows(page, "signed_out");
    assert.equal(await button(page, "在浏览器中登录").isDisabled(), true);
    await page.evaluate(() => window.__release("auth_start"));
    // A view sent once the page has both answers shows its primary button still disabled.
    await page.waitForFunction(() => window.__host.answered.filter((c) => c.command === "auth_start").length === 2);
    await opened.emit("shell://view", PHASES.cancelled.view);
    await shows(page, "cancelled");
    assert.equal(await button(page, "重新开始").isDisabled(), true, "the cancel is still pending");
    await page.evaluate(() => window.__release("auth_cancel"));
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].some((b) => b.disabled));
    await opened.finish();
  });

  it("lets every phase's spinner rest", async () => {
    const opened = await harness.open("/shell.html", { mode: "host", host: { shellView: PHASES.finishing.view } });
    const { page } = opened;
    for (const phase of ["finishing", "starting", "waiting"]) {
      await opened.emit("shell://view", PHASES[phase].view);
      await shows(page, phase);
      await allRest(page);
      assert.deepEqual(await endless(page), [], phase);
    }
    await opened.finish();
  });
});
