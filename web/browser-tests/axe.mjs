// The accessibility check of the page tests: axe-core's WCAG 2 A and AA
// rules on what the page shows now. The tests call it where they have
// reached a view, in each theme they open it.
import assert from "node:assert/strict";
import axe from "axe-core";

const OPTIONS = {
  runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
  resultTypes: ["violations"],
};

// One line per element found wanting: the rule, the element, and for a
// contrast the colours and ratios measured.
function lines(violations) {
  return violations.flatMap(({ id, help, nodes }) =>
    nodes.map(({ target, any }) => {
      const data = any.find((check) => check.data?.contrastRatio !== undefined)?.data;
      const contrast = data
        ? ` (${data.fgColor} on ${data.bgColor}: ${data.contrastRatio}:1, needs ${data.expectedContrastRatio}, ${data.fontSize} ${data.fontWeight})`
        : "";
      return `${id}: ${target.join(" ")}${contrast}: ${help}`;
    }),
  );
}

// Fails with the list of violations on `page` as it is shown now; `what` names the view.
export async function checkA11y(page, what) {
  // Toasts leave by themselves after a few seconds; the pointer on the front
  // one holds them all, spread out, while axe looks.
  const toast = page.locator('[data-sonner-toast][data-front="true"]');
  if ((await toast.count()) > 0) await toast.hover();
  // Once settled: text that still fades in would be measured half transparent.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity || a.playState !== "running"),
  );
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axe.source);
  const violations = await page.evaluate((options) => window.axe.run(document, options).then((r) => r.violations), OPTIONS);
  assert.deepEqual(lines(violations), [], `accessibility of ${what}`);
}
