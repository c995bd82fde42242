import { list, num, obj, text, type Json } from "../../services/json";

export type Browser = "auto" | "msedge" | "chrome" | "bundled";

export interface SettingsView {
  concurrency: number | null;
  browser: Browser;
  browser_detected: Browser | null;
  cache_limit_gb: number | null;
  cache_used_bytes: number | null;
}

export interface SettingsPatch {
  concurrency?: number;
  browser?: Browser;
  cache_limit_gb?: number;
}

const BROWSERS = new Set<unknown>(["auto", "msedge", "chrome", "bundled"]);

export function toSettingsView(settings: unknown): SettingsView {
  const s = obj(settings) ?? {};
  return {
    concurrency: num(s.max_concurrency),
    browser: BROWSERS.has(s.browser) ? (s.browser as Browser) : "auto",
    browser_detected: BROWSERS.has(s.browser_detected) ? (s.browser_detected as Browser) : null,
    cache_limit_gb: num(s.cache_limit_gb),
    cache_used_bytes: num(s.cache_used_bytes),
  };
}

// Only the members present, under the core's keys.
export function toSettingsBody(patch: SettingsPatch): Json {
  const body: Json = {};
  if (patch.concurrency !== undefined) body.max_concurrency = patch.concurrency;
  if (patch.browser !== undefined) body.browser = patch.browser;
  if (patch.cache_limit_gb !== undefined) body.cache_limit_gb = patch.cache_limit_gb;
  return body;
}

export interface SelfTest {
  ok: boolean;
  // The checks that say something, in the core's order.
  checks: Array<{ ok: boolean; message: string }>;
}

export function toSelfTest(answer: unknown): SelfTest {
  const a = obj(answer);
  const checks = list(a?.checks).flatMap((c) => {
    const message = text(c.message);
    return message === null || message === "" ? [] : [{ ok: c.ok === true, message }];
  });
  return { ok: a?.ok === true, checks };
}
