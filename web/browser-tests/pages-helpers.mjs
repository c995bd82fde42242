// What the page tests look for on a page, shared by the files that test pages.
import assert from "node:assert/strict";
import { setTimeout } from "node:timers";

// The exact text, shown inside `scope` (a page or a locator).
export const visible = (scope, text) => scope.getByText(text, { exact: true }).waitFor({ state: "visible" });

// The card (SectionCard) with this title.
export const section = (page, title) =>
  page.locator("section").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

// Waits until an async condition holds.
export async function until(condition) {
  while (!(await condition())) await new Promise((r) => setTimeout(r, 25));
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
