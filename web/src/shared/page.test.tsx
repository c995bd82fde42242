import { describe, expect, it } from "vitest";
import { allowsContextMenu, startPage } from "./page";

describe("context menu", () => {
  document.body.innerHTML = `
    <div id="root"></div>
    <p id="plain">text <b id="bold">bold</b></p>
    <input id="field" />
    <textarea id="area"></textarea>
    <ul class="selectable"><li><span id="log">a log line</span></li></ul>`;
  startPage(<span />);

  const rightClick = (id: string) => {
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it.each([
    ["plain", true],
    ["bold", true],
    ["field", false],
    ["area", false],
    ["log", false],
  ])("right-click on #%s suppressed: %s", (id, suppressed) => {
    expect(rightClick(id)).toBe(suppressed);
  });

  it("treats a non-element target as plain page", () => {
    expect(allowsContextMenu(null)).toBe(false);
    expect(allowsContextMenu(document)).toBe(false);
  });
});
