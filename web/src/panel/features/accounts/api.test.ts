import { beforeEach, describe, expect, it, vi } from "vitest";
import { RECENT_EVENTS } from "../../../test/events";
import { coreRoutes, deferred, fakeCore } from "../../../test/fakeBridge";
import { waitFor } from "../../../test/wait";
import { statusApi } from "../../data/status";
import { accountsApi } from "./api";

const ONLINE = { state: "online", tray: "green" };

describe("account names", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2025-03-10T08:00:00Z"));
    return () => vi.useRealTimers();
  });

  const routes = (tasks: unknown[], accounts: () => unknown) =>
    coreRoutes({
      "GET /v1/status": () => ONLINE,
      "GET /v1/tasks": () => ({ tasks }),
      "GET /v1/accounts": accounts,
    });

  function setup(tasks: unknown[], accounts: () => unknown) {
    const { host, core } = fakeCore({ core_call: routes(tasks, accounts) });
    return { host, core, status: () => statusApi(core).status() };
  }

  const fills = (host: ReturnType<typeof fakeCore>["host"]) =>
    host.commands("core_call").filter((c) => c.args?.path === "/v1/accounts").length;

  it("fills the cache for an unknown account at most once a minute", async () => {
    const { host, status } = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({
      accounts: [{ account_id: "a1", display_name: "青禾日常" }],
    }));
    const first = await status();
    expect(first.current_jobs[0]?.account_name).toBe("青禾日常");
    expect(fills(host)).toBe(1);

    // A task naming another unknown account within the minute waits.
    host.answers.core_call = routes([{ job_id: "j2", account_id: "a2", state: "running" }], () => ({
      accounts: [{ account_id: "a2", display_name: "官方号" }],
    }));
    expect((await status()).current_jobs[0]?.account_name).toBeNull();
    vi.setSystemTime(new Date("2025-03-10T08:01:00Z"));
    expect((await status()).current_jobs[0]?.account_name).toBeNull();
    expect(fills(host)).toBe(1);
    vi.setSystemTime(new Date("2025-03-10T08:01:00.001Z"));
    expect((await status()).current_jobs[0]?.account_name).toBe("官方号");
    expect(fills(host)).toBe(2);
  });

  it("does not fill when every account is known", async () => {
    const { host, core, status } = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({
      accounts: [{ account_id: "a1", display_name: "已知" }],
    }));
    await accountsApi(core).accounts();
    // Long after that fill, so only the known name holds the next one back.
    vi.setSystemTime(new Date("2025-03-10T09:00:00Z"));
    await status();
    expect(fills(host)).toBe(1);
  });

  it("ignores a failed fill and does not ask again within a minute", async () => {
    const { host, status } = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => {
      throw { kind: "unavailable" };
    });
    await expect(status()).resolves.toMatchObject({ current_jobs: [{ account_name: null }] });
    await status();
    expect(fills(host)).toBe(1);
  });

  it("shares one request between overlapping fills", async () => {
    const gate = deferred<unknown>();
    const { host, core, status } = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => gate.promise);
    const polls = Promise.all([status(), status(), accountsApi(core).accounts()]);
    await waitFor(() => expect(fills(host)).toBe(1));
    gate.resolve({ accounts: [{ account_id: "a1", platform: "douyin", display_name: "官方号", local_login: "logged_in" }] });
    const [a, b, accounts] = await polls;
    expect([a.current_jobs[0]?.account_name, b.current_jobs[0]?.account_name]).toEqual(["官方号", "官方号"]);
    expect(accounts).toMatchObject([{ id: "a1", name: "官方号", state: "logged_in" }]);
    expect(fills(host)).toBe(1);
  });

  it("keeps the names of one page to itself", async () => {
    const one = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({
      accounts: [{ account_id: "a1", display_name: "青禾日常" }],
    }));
    await one.status();
    const other = setup([{ job_id: "j1", account_id: "a1", state: "running" }], () => ({ accounts: [] }));
    expect((await other.status()).current_jobs[0]?.account_name).toBeNull();
  });
});

describe("accountsApi", () => {
  it("puts ids into paths percent-encoded and sends the documented bodies", async () => {
    const { host, core } = fakeCore({ core_call: () => ({}) });
    const api = accountsApi(core);
    await api.login("a/1 b", true);
    await api.recheck("a?1");
    await api.removeLocalLogin("a#1");
    expect(host.commands("core_call").map((c) => c.args)).toEqual([
      { method: "POST", path: "/v1/accounts/a%2F1%20b/login", body: { rebind: true } },
      { method: "POST", path: "/v1/accounts/a%3F1/recheck", body: null },
      { method: "DELETE", path: "/v1/accounts/a%231/local-login", body: null },
    ]);
  });

  it("reads events: login outcome and last id", async () => {
    const { host, core } = fakeCore({ core_call: () => RECENT_EVENTS });
    const api = accountsApi(core);
    await expect(api.loginOutcome("a1", 40)).resolves.toEqual({ ok: false, code: "cancelled", message: null });
    await expect(api.loginOutcome("a1", 39)).resolves.toEqual({ ok: true, code: null, message: null });
    await expect(api.loginOutcome("a2", 41)).resolves.toBeNull();
    await expect(api.lastEventId()).resolves.toBe(43);
    expect(host.commands("core_call").map((c) => c.args?.path)).toEqual([
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=100",
      "/v1/events/recent?limit=1",
    ]);
  });

  it("lastEventId is at least 0", async () => {
    const { core } = fakeCore({ core_call: () => [] });
    await expect(accountsApi(core).lastEventId()).resolves.toBe(0);
  });
});
