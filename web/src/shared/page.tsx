import { StrictMode, type ReactNode } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { governMotion } from "./motion";

// Inputs, text areas and ".selectable" keep the webview's own context menu
// (copy, paste); everywhere else the page behaves like a native window.
export function allowsContextMenu(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("input, textarea, .selectable") !== null;
}

function suppressContextMenu(event: MouseEvent) {
  if (!allowsContextMenu(event.target)) event.preventDefault();
}

// Starts a page: the context-menu rule, the animation limits, then the app
// in #root. `hydrate` takes over a first view that the HTML already carries.
export function startPage(app: ReactNode, { hydrate = false }: { hydrate?: boolean } = {}): void {
  document.addEventListener("contextmenu", suppressContextMenu);
  governMotion();
  const root = document.getElementById("root");
  if (!root) throw new Error("#root missing");
  const tree = <StrictMode>{app}</StrictMode>;
  if (hydrate) hydrateRoot(root, tree);
  else createRoot(root).render(tree);
}
