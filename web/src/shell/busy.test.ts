import { describe, expect, it } from "vitest";
import { deferred } from "../test/fakeBridge";
import { createBusy } from "./busy";

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

function tracked() {
  const changes: boolean[] = [];
  return { busy: createBusy((b) => changes.push(b)), changes };
}

describe("busy flag", () => {
  it("is set before the call and cleared when it settles, whichever way", async () => {
    for (const outcome of ["resolve", "reject", "throw"] as const) {
      const { busy, changes } = tracked();
      const call = deferred();
      let seenBusy: boolean | undefined;
      busy.run(() => {
        seenBusy = busy.busy;
        if (outcome === "throw") throw new Error("no host");
        return call.promise;
      });
      expect(seenBusy, outcome).toBe(true);
      if (outcome === "resolve") call.resolve(null);
      if (outcome === "reject") call.reject("forbidden");
      await settled();
      expect(busy.busy, outcome).toBe(false);
      expect(changes, outcome).toEqual([true, false]);
    }
  });

  it("stays set until the last of overlapping calls settles", async () => {
    const { busy, changes } = tracked();
    const first = deferred();
    const second = deferred();
    busy.run(() => first.promise);
    busy.run(() => second.promise);
    first.resolve(null);
    await settled();
    expect(busy.busy).toBe(true);
    second.reject("unavailable");
    await settled();
    expect(changes).toEqual([true, false]);
  });

  it("drops a call that wants the page idle while another is pending", async () => {
    const { busy } = tracked();
    const pending = deferred();
    let calls = 0;
    const signIn = () => {
      calls += 1;
      return pending.promise;
    };
    expect(busy.run(signIn, { whenIdle: true })).toBe(true);
    expect(busy.run(signIn, { whenIdle: true })).toBe(false);
    // Calls that need no idle page still go through.
    expect(busy.run(async () => {})).toBe(true);
    expect(calls).toBe(1);
    pending.resolve(null);
    await settled();
    expect(busy.run(signIn, { whenIdle: true })).toBe(true);
    expect(calls).toBe(2);
  });
});
