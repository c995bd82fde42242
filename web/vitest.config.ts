import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// Time limits only bound waits for a condition, so they are generous: a busy
// machine makes a test slower, never wrong. QLM_TEST_TIME_SCALE multiplies them.
const scale = Number(process.env.QLM_TEST_TIME_SCALE) > 0 ? Number(process.env.QLM_TEST_TIME_SCALE) : 1;
const TEST_MS = 60_000 * scale;

export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    // A worker that does not answer within Vitest's own fixed start limit
    // fails its files; on a busy machine many starting at once miss it.
    maxWorkers: Math.max(1, Math.min(4, availableParallelism() - 1)),
    testTimeout: TEST_MS,
    hookTimeout: TEST_MS,
    // One wait for a condition (src/test/wait.ts), well within a test's limit.
    provide: { waitTimeout: TEST_MS / 2 },
  },
});
