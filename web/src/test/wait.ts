import { inject, vi } from "vitest";

declare module "vitest" {
  export interface ProvidedContext {
    // How long one wait for a condition may take (vitest.config.ts).
    waitTimeout: number;
  }
}

// vi.waitFor with the limit of vitest.config.ts instead of its own second.
export const waitFor = <T>(check: () => T | Promise<T>): Promise<T> => vi.waitFor(check, { timeout: inject("waitTimeout") });
