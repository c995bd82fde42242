import { useSyncExternalStore } from "react";

export const PAGES = ["home", "accounts", "jobs", "logs", "settings"] as const;
export type Page = (typeof PAGES)[number];

export interface Route {
  page: Page;
  accountId?: string;
}

const ACCOUNT_ID = /^[A-Za-z0-9_-]{1,64}$/;

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "").split("?")[0] ?? "";
  const pieces = path.split("/").filter((p) => p !== "");
  const page = pieces[0] ?? "home";
  if (!(PAGES as readonly string[]).includes(page)) return { page: "home" };
  if (page === "accounts" && pieces[1] !== undefined && ACCOUNT_ID.test(pieces[1])) {
    return { page, accountId: pieces[1] };
  }
  return { page: page as Page };
}

export function routePath(route: Route): string {
  if (route.page === "accounts" && route.accountId) return `/accounts/${route.accountId}`;
  if (route.page === "home") return "/";
  return `/${route.page}`;
}

// Shows a route; a route already shown is left alone.
export function goTo(target: string | Route): void {
  const path = typeof target === "string" ? target : routePath(target);
  if (window.location.hash !== `#${path}`) window.location.hash = path;
}

function onHashChange(notify: () => void): () => void {
  window.addEventListener("hashchange", notify);
  return () => window.removeEventListener("hashchange", notify);
}

const currentHash = () => window.location.hash;

export function useRoute(): Route {
  const hash = useSyncExternalStore(onHashChange, currentHash);
  return parseRoute(hash);
}
