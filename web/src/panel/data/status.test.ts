import { describe, expect, it } from "vitest";
import { toDeviceStatus } from "./status";

const T1 = "2025-03-10T08:00:00Z";
const T2 = "2025-03-10T09:30:00Z";

describe("toDeviceStatus", () => {
  it.each([
    // state, paired, revoked, connection
    ["connecting", true, false, "connecting"],
    ["online", true, false, "online"],
    ["offline", true, false, "offline"],
    ["paused", true, false, "online"],
    ["update_required", true, false, "online"],
    ["stopping", true, false, "offline"],
    ["revoked", false, true, "offline"],
    ["unpaired", false, false, "offline"],
    [undefined, false, false, "offline"],
  ])("state %j: paired %s, revoked %s, connection %s", (state, paired, revoked, connection) => {
    const s = toDeviceStatus({ state }, { tasks: [] });
    expect([s.paired, s.revoked, s.connection]).toEqual([paired, revoked, connection]);
  });

  it.each([
    [{ state: "online", paused: true }, true, false],
    [{ state: "paused" }, true, false],
    [{ state: "online", paused: "yes" }, false, false],
    [{ state: "online", update_required: true }, false, true],
    [{ state: "update_required" }, false, true],
  ])("flags of %j: paused %s, update_required %s", (status, paused, updateRequired) => {
    const s = toDeviceStatus(status, {});
    expect([s.paused, s.update_required]).toEqual([paused, updateRequired]);
  });

  it("reads team and device names, null when missing or not text", () => {
    expect(toDeviceStatus({ team: { name: "青禾" }, device: { name: "Mac" } }, {})).toMatchObject({
      team_name: "青禾",
      device_name: "Mac",
    });
    expect(toDeviceStatus({ team: "青禾", device: { name: 3 } }, {})).toMatchObject({ team_name: null, device_name: null });
  });

  it.each([
    ["red", "needs_action"],
    ["yellow", "waiting_user"],
    ["green", "none"],
    [undefined, "none"],
  ])("tray %j is attention %s", (tray, attention) => {
    expect(toDeviceStatus({ state: "online", tray }, {}).attention).toBe(attention);
  });

  describe("attention_text", () => {
    const waiting = { job_id: "j1", platform: "xiaohongshu", account_name: "青禾日常", title: "春季新品" };

    it.each([
      ["none: no text even with entries", { tray: "green", attention: [{ message: "x" }] }, null],
      ["the first attention entry's message", { tray: "red", attention: [{ message: "抖音登录过期" }, { message: "b" }], waiting_for_you: [waiting] }, "抖音登录过期"],
      ["the default waiting message with the subject", { tray: "yellow", attention: [], waiting_for_you: [waiting] }, "小红书 · 青禾日常：内容已填好，请核对后点「发布」"],
      ["the waiting message as given", { tray: "yellow", waiting_for_you: [{ ...waiting, message: "请完成验证" }] }, "小红书 · 青禾日常：请完成验证"],
      ["a waiting message that names the platform stands alone", { tray: "yellow", waiting_for_you: [{ ...waiting, message: "小红书要求验证" }] }, "小红书要求验证"],
      ["the title when there is no account", { tray: "yellow", waiting_for_you: [{ job_id: "j", platform: "douyin", title: "探店" }] }, "抖音「探店」：内容已填好，请核对后点「发布」"],
      ["no platform: the message alone", { tray: "yellow", waiting_for_you: [{ job_id: "j", message: "等你" }] }, "等你"],
      ["nothing to say", { tray: "red", attention: [], waiting_for_you: [] }, null],
    ])("%s", (_, status, text) => {
      expect(toDeviceStatus({ state: "online", ...status }, {}).attention_text).toBe(text);
    });
  });

  it("lists running tasks with their waiting entry, then waiting entries without a task", () => {
    const s = toDeviceStatus(
      {
        state: "online",
        waiting_for_you: [
          { job_id: "j2", platform: "douyin", account_name: "官方号", title: "视频", message: "请核对", deadline_at: T2, kind: "assisted_publish" },
          { job_id: "j9", platform: "weibo", title: "长文", kind: "human_verification_captcha" },
        ],
      },
      {
        tasks: [
          { job_id: "j1", platform: "xiaohongshu", title: "图文", state: "running", account_name: "日常号" },
          { job_id: "j2", platform: "douyin", title: "视频", state: "waiting_for_you", deadline_at: T1 },
          { job_id: "j3", platform: "bilibili", title: "排队", state: "queued" },
          { job_id: "j4", platform: "bilibili", title: "排队2", state: "queued" },
        ],
      },
    );
    expect(s.current_jobs.map((j) => [j.id, j.state])).toEqual([
      ["j1", "running"],
      ["j2", "waiting_user"],
      ["j9", "verifying"],
    ]);
    // The waiting job whose task is still listed appears once, with the entry's message and deadline.
    expect(s.current_jobs[1]).toMatchObject({ account_name: "官方号", message: "请核对", deadline_at: T2 });
    expect(s.counts).toEqual({ queued: 2, expired_accounts: 0 });
  });

  it("counts the expired-login attention entries", () => {
    const s = toDeviceStatus(
      { state: "online", attention: [{ code: "login_expired" }, { code: "other" }, { code: "login_expired" }] },
      { tasks: [] },
    );
    expect(s.counts.expired_accounts).toBe(2);
  });
});
