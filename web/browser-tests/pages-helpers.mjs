// What the page tests look for on a page, shared by the files that test pages.
import assert from "node:assert/strict";
import { setTimeout } from "node:timers";
import { WAIT_MS } from "./timeouts.mjs";

// The exact text, shown inside `scope` (a page or a locator).
export const visible = (scope, text) => scope.getByText(text, { exact: true }).waitFor({ state: "visible" });

// The card (SectionCard) with this title.
export const section = (page, title) =>
  page.locator("section").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

// Waits until an async condition holds, for WAIT_MS at most.
export async function until(condition, what = String(condition)) {
  const end = Date.now() + WAIT_MS;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`still not so after ${WAIT_MS} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const toastWith = (page, title) =>
  page.locator("[data-sonner-toast]").filter({ has: page.getByText(title, { exact: true }) });

// A toast with this title, and when given its description and kind ("success", "error", …).
export async function toastShown(page, title, description, type) {
  const t = toastWith(page, title);
  await t.waitFor({ state: "visible" });
  if (description !== undefined) assert.equal(await t.locator("[data-description]").innerText(), description);
  if (type !== undefined) assert.equal(await t.getAttribute("data-type"), type);
}

// How many of the page's core calls ("GET /v1/…") match `pattern`, as the
// fake host saw them: made ("calls") or with their answer at the page ("answered").
export const coreCalls = (page, pattern, list = "calls") =>
  page.evaluate(
    ([source, list]) =>
      window.__host[list].filter((c) => c.command === "core_call" && new RegExp(source).test(`${c.args.method} ${c.args.path}`)).length,
    [pattern.source, list],
  );

// Resolves once the page has run every timer due within `ms` from now: one of
// its own, set now, runs after them however slow the machine is. With no
// `ms`: the timers set so far without a delay (a toast shows one such timer
// after the call that asks for it).
export const pageTimersRun = (page, ms = 0) => page.evaluate((ms) => new Promise((resolve) => setTimeout(resolve, ms)), ms);
