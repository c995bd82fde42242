import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog } from "./ConfirmDialog";
import { PlatformIcon } from "./PlatformIcon";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | undefined;
let container: HTMLElement;

function render(node: React.ReactNode) {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root!.render(node));
}

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  container.remove();
  document.body.innerHTML = "";
});

describe("PlatformIcon", () => {
  it.each([
    ["xiaohongshu", 20, "/brand/platforms/xiaohongshu.svg", 16, "5px"],
    ["wechat_channels", 20, "/brand/platforms/shipinhao.svg", 16, "5px"],
    ["linkedin", 32, "/brand/platforms/linkedin.svg", 26, "8px"],
    ["douyin", 20, "/brand/platforms/douyin-tiktok.svg", 14, "5px"],
    ["tiktok", 10, "/brand/platforms/douyin-tiktok.svg", 7, "3px"],
    ["wechat_official", 40, "/brand/platforms/gongzhonghao.svg", 27, "10px"],
  ])("%s at %i px: %s drawn at %i px, radius %s", (platform, size, src, inner, radius) => {
    render(<PlatformIcon platform={platform} size={size} />);
    const box = container.firstElementChild as HTMLElement;
    const img = box.querySelector("img")!;
    expect([box.style.width, box.style.borderRadius]).toEqual([`${size}px`, radius]);
    expect([img.getAttribute("src"), img.width, img.getAttribute("draggable")]).toEqual([src, inner, "false"]);
  });

  it("names the platform unless decorative", () => {
    render(
      <>
        <PlatformIcon platform="bilibili" />
        <PlatformIcon platform="bilibili" decorative />
      </>,
    );
    const [named, decorative] = Array.from(container.children) as [HTMLElement, HTMLElement];
    expect([named.title, named.querySelector("img")!.alt, named.getAttribute("aria-hidden")]).toEqual(["B站", "B站", null]);
    expect([decorative.title, decorative.querySelector("img")!.alt, decorative.getAttribute("aria-hidden")]).toEqual(["", "", "true"]);
  });

  it("shows the first character of the name for a platform without icon, and loads no image", () => {
    render(<PlatformIcon platform="mastodon" size={40} />);
    const box = container.firstElementChild as HTMLElement;
    expect(box.querySelector("img")).toBeNull();
    expect([box.textContent, box.style.fontSize, box.title]).toEqual(["m", "18px", "mastodon"]);
  });
});

describe("ConfirmDialog", () => {
  function Harness({ onConfirm }: { onConfirm: () => void }) {
    const [open, setOpen] = useState(true);
    return (
      <>
        <p id="state">{open ? "open" : "closed"}</p>
        <ConfirmDialog open={open} onOpenChange={setOpen} title="断开这台电脑？" description="断开后不再接收任务。" confirmText="断开" danger onConfirm={onConfirm} />
      </>
    );
  }

  const button = (name: string) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent === name)!;
  const state = () => document.getElementById("state")!.textContent;

  it("closes without confirming on 取消", () => {
    const onConfirm = vi.fn();
    render(<Harness onConfirm={onConfirm} />);
    expect(document.body.textContent).toContain("断开后不再接收任务。");
    act(() => button("取消").click());
    expect(state()).toBe("closed");
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it("closes and confirms on the confirm button", () => {
    const onConfirm = vi.fn();
    render(<Harness onConfirm={onConfirm} />);
    act(() => button("断开").click());
    expect(state()).toBe("closed");
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});
