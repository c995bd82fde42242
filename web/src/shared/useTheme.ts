import { useLayoutEffect, useState } from "react";

export type Theme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

// The "theme" query parameter wins when it names a theme; otherwise the
// system's preference decides.
export function chooseTheme(param: string | null, systemPrefersDark: boolean): Theme {
  if (param === "dark") return "dark";
  if (param === "light") return "light";
  return systemPrefersDark ? "dark" : "light";
}

// "light" as a class too: it stops the style sheet from following a dark
// system preference, which it does on its own before any script runs.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
  root.classList.toggle("light", theme === "light");
  root.style.colorScheme = theme;
}

// Both read nothing while the build renders a first view without a window.
function themeParam(): string | null {
  return typeof window === "undefined" ? null : new URLSearchParams(window.location.search).get("theme");
}

function systemQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

// The page's theme; keeps the document's "dark" class and colour scheme in
// step with it, following changes of the system preference.
export function useTheme(): Theme {
  const [theme, setTheme] = useState<Theme>(() => chooseTheme(themeParam(), systemQuery()?.matches ?? false));

  // Before paint, so a dark page never flashes light.
  useLayoutEffect(() => {
    const param = themeParam();
    const query = systemQuery();
    const update = () => {
      const next = chooseTheme(param, query?.matches ?? false);
      applyTheme(next);
      setTheme(next);
    };
    update();
    query?.addEventListener("change", update);
    return () => query?.removeEventListener("change", update);
  }, []);

  return theme;
}
