import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { installColorScheme } from "../test/media";
import { chooseTheme, useTheme, type Theme } from "./useTheme";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("chooseTheme", () => {
  it.each([
    ["dark", false, "dark"],
    ["dark", true, "dark"],
    ["light", true, "light"],
    ["light", false, "light"],
    [null, true, "dark"],
    [null, false, "light"],
    ["", true, "dark"],
    ["DARK", false, "light"],
    ["sepia", true, "dark"],
  ] as const)("param %j, system dark %s -> %s", (param, systemDark, expected) => {
    expect(chooseTheme(param, systemDark)).toBe(expected);
  });
});

describe("useTheme", () => {
  let root: Root | undefined;
  let seen: Theme[] = [];

  function Probe() {
    seen.push(useTheme());
    return null;
  }

  function mount(search: string) {
    window.history.replaceState(null, "", "/" + search);
    const el = document.createElement("div");
    document.body.append(el);
    root = createRoot(el);
    act(() => root!.render(<Probe />));
  }

  const html = () => document.documentElement;

  afterEach(() => {
    act(() => root?.unmount());
    root = undefined;
    seen = [];
    html().className = "";
    html().style.colorScheme = "";
  });

  it("follows the system preference while no theme is asked for", () => {
    const system = installColorScheme(true);
    mount("");
    expect(html().classList.contains("dark")).toBe(true);
    expect(html().style.colorScheme).toBe("dark");

    act(() => system.set(false));
    expect(html().classList.contains("dark")).toBe(false);
    expect(html().style.colorScheme).toBe("light");
    expect(seen.at(-1)).toBe("light");
  });

  it("keeps the asked-for theme when the system changes", () => {
    const system = installColorScheme(true);
    mount("?theme=light");
    expect(html().classList.contains("dark")).toBe(false);
    act(() => system.set(false));
    act(() => system.set(true));
    expect(html().classList.contains("dark")).toBe(false);
    expect(seen.at(-1)).toBe("light");
  });

  it("turns dark from the query parameter on a light system", () => {
    installColorScheme(false);
    mount("?view=waiting&theme=dark");
    expect(html().classList.contains("dark")).toBe(true);
    expect(seen.every((t) => t === "dark")).toBe(true);
  });

  it("stops listening when unmounted", () => {
    const system = installColorScheme(false);
    mount("");
    expect(system.listenerCount()).toBe(1);
    act(() => root!.unmount());
    root = undefined;
    expect(system.listenerCount()).toBe(0);
  });
});
