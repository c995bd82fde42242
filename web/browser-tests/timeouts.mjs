// Every time limit of the browser tests. They only bound waits for a
// condition, so they are generous: a busy machine makes a test slower, never
// wrong. QLM_TEST_TIME_SCALE multiplies them (e.g. 3 on a very slow machine).
const scale = Number(process.env.QLM_TEST_TIME_SCALE) > 0 ? Number(process.env.QLM_TEST_TIME_SCALE) : 1;

// One wait for a page, an element, a condition or a helper process; also
// Playwright's default for every action and navigation.
export const WAIT_MS = 90_000 * scale;
