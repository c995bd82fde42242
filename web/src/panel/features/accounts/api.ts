import type { CoreClient } from "../../services/core";
import { list } from "../../services/json";
import { toAccountItem, toLoginOutcome, type AccountItem, type LoginOutcome } from "./records";

const id = encodeURIComponent;

export const accountsApi = (core: CoreClient) => ({
  // Fills the page's account names on the way.
  async accounts(): Promise<AccountItem[]> {
    return list(await core.fillAccountNames()).map(toAccountItem);
  },

  login(accountId: string, rebind = false): Promise<unknown> {
    return core.call("POST", `/v1/accounts/${id(accountId)}/login`, { rebind });
  },

  recheck(accountId: string): Promise<unknown> {
    return core.call("POST", `/v1/accounts/${id(accountId)}/recheck`);
  },

  removeLocalLogin(accountId: string): Promise<unknown> {
    return core.call("DELETE", `/v1/accounts/${id(accountId)}/local-login`);
  },

  // The first "login_finished" of the account after the event id `after`.
  async loginOutcome(accountId: string, after: number): Promise<LoginOutcome | null> {
    const events = list(await core.call("GET", "/v1/events/recent?limit=100"));
    const found = events.find(
      (e) => e.event === "login_finished" && typeof e.id === "number" && e.id > after && e.account_id === accountId,
    );
    return found ? toLoginOutcome(found) : null;
  },

  async lastEventId(): Promise<number> {
    const events = list(await core.call("GET", "/v1/events/recent?limit=1"));
    return events.reduce((max, e) => (typeof e.id === "number" && e.id > max ? e.id : max), 0);
  },
});
