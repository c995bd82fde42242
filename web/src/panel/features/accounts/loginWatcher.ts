// Watches the core's events for the end of a scan login this page started.
import type { AccountItem, LoginOutcome } from "./records";

export const WATCH_TICK_MS = 2000;
export const WATCH_LIMIT_MS = 600_000;

export interface WatchDeps {
  // The account's first login outcome after the event id `after`, or null.
  outcome(accountId: string, after: number): Promise<LoginOutcome | null>;
  onOutcome(outcome: LoginOutcome, account: AccountItem): void;
  now?: () => number;
}

// Asks every tick whether or not the previous question was answered; the
// first outcome ends the watch and later answers are dropped. After ten
// minutes it ends without a word. Gives the function that ends it.
export function watchLogin(account: AccountItem, after: number, deps: WatchDeps): () => void {
  const now = deps.now ?? Date.now;
  const startedAt = now();
  let ended = false;
  const end = () => {
    ended = true;
    clearInterval(timer);
  };
  const timer = setInterval(() => {
    if (ended) return;
    if (now() - startedAt > WATCH_LIMIT_MS) return end();
    deps.outcome(account.id, after).then(
      (outcome) => {
        if (ended || outcome === null) return;
        end();
        deps.onOutcome(outcome, account);
      },
      () => {},
    );
  }, WATCH_TICK_MS);
  return end;
}
