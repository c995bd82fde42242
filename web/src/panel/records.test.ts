import { afterEach, describe, expect, it } from "vitest";
import {
  accountNames,
  eventLevel,
  eventText,
  platformName,
  resultToJob,
  subjectLabel,
  taskToJob,
  toAccountItem,
  toDeviceStatus,
  toLogLine,
  toPairingInfo,
  toSettingsBody,
  toSettingsView,
  waitingToJob,
  withSubject,
} from "./records";

afterEach(() => {
  accountNames.names.clear();
  accountNames.filledAt = -Infinity;
});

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

describe("jobs", () => {
  it.each([
    ["queued", "queued"],
    ["running", "running"],
    ["waiting_for_you", "waiting_user"],
    ["human_verification", "verifying"],
    ["uploading", "running"],
    [undefined, "running"],
  ])("task state %j -> %s", (state, job) => {
    expect(taskToJob({ job_id: "j", state }).state).toBe(job);
  });

  it("names the account from the waiting entry, the task, then the name cache", () => {
    accountNames.names.set("a1", "缓存里的名字");
    expect(taskToJob({ account_id: "a1", account_name: "任务里的名字" }, { account_name: "等待里的名字" }).account_name).toBe("等待里的名字");
    expect(taskToJob({ account_id: "a1", account_name: "任务里的名字" }).account_name).toBe("任务里的名字");
    expect(taskToJob({ account_id: "a1" }).account_name).toBe("缓存里的名字");
    expect(taskToJob({ account_id: "a2" }).account_name).toBeNull();
    expect(taskToJob({}).account_name).toBeNull();
  });

  it("takes the deadline from the waiting entry, else the task; an unreadable time counts as absent", () => {
    expect(taskToJob({ deadline_at: T1 }, { deadline_at: T2 }).deadline_at).toBe(T2);
    expect(taskToJob({ deadline_at: T1 }, { deadline_at: "soon" }).deadline_at).toBe(T1);
    expect(taskToJob({ deadline_at: "soon" }).deadline_at).toBeNull();
    expect(taskToJob({ deadline_at: T1 }).message).toBeNull();
  });

  it.each([
    ["human_verification", "verifying"],
    ["human_verification_sms", "verifying"],
    ["assisted_publish", "waiting_user"],
    [undefined, "waiting_user"],
  ])("waiting kind %j -> %s", (kind, state) => {
    const job = waitingToJob({ job_id: "j", platform: "x", account_name: null, title: "t", message: "m", kind, deadline_at: T1 });
    expect(job).toEqual({ id: "j", platform: "x", account_name: null, title: "t", state, message: "m", finished_at: null, deadline_at: T1 });
  });

  it.each([
    ["succeeded", "succeeded"],
    ["success", "succeeded"],
    ["failed", "failed"],
    ["manual", "manual"],
    ["manual_required", "manual"],
    ["cancelled", "cancelled"],
    ["canceled", "cancelled"],
    ["timeout", "unknown"],
    [undefined, "unknown"],
  ])("result outcome %j -> %s", (outcome, state) => {
    expect(resultToJob({ job_id: "r", outcome }).state).toBe(state);
  });

  it("maps a result without account or message", () => {
    expect(resultToJob({ job_id: "r", platform: "weibo", title: "t", outcome: "success", finished_at: T1 })).toEqual({
      id: "r",
      platform: "weibo",
      account_name: null,
      title: "t",
      state: "succeeded",
      message: null,
      finished_at: T1,
      deadline_at: null,
    });
  });
});

describe("toAccountItem", () => {
  it.each([
    ["logging_in", "other_device", "logging_in"],
    ["checking", "other_device", "checking"],
    ["logged_in", "other_device", "other_device"],
    ["logged_in", "this_device", "logged_in"],
    ["expiring", undefined, "expiring"],
    ["expired", undefined, "expired"],
    ["unknown", undefined, "unknown"],
    ["missing", undefined, "logged_out"],
    ["weird", undefined, "unknown"],
    [undefined, undefined, "unknown"],
  ])("local_login %j with binding %j -> %s", (local_login, binding, state) => {
    expect(toAccountItem({ account_id: "a", local_login, binding }).state).toBe(state);
  });

  it("names the other device only when bound to it", () => {
    const base = { account_id: "a1", platform: "douyin", display_name: "官方号", bound_device_name: "前台电脑", last_checked_at: T1 };
    expect(toAccountItem({ ...base, local_login: "logged_in", binding: "other_device" })).toEqual({
      id: "a1",
      platform: "douyin",
      name: "官方号",
      state: "other_device",
      other_device_name: "前台电脑",
      checked_at: T1,
    });
    expect(toAccountItem({ ...base, binding: "this_device" }).other_device_name).toBeNull();
  });
});

describe("toPairingInfo", () => {
  const start = { user_code: "ABCD-1234", verification_uri: "https://quillmarsh.com/pair", expires_at: T2 };

  it.each([
    ["pending", "waiting"],
    ["approved", "approved"],
    ["denied", "denied"],
    ["expired", "expired"],
    ["error", "error"],
    ["idle", "idle"],
    ["what", "error"],
    [undefined, "error"],
  ])("state %j -> %s", (state, mapped) => {
    expect(toPairingInfo({ state }, null).state).toBe(mapped);
  });

  it.each([
    ["the same code in another spelling", "abcd1234", start.verification_uri, T2],
    ["the same code with other separators", "ab cd_12.34", start.verification_uri, T2],
    ["another code", "ABCD1235", null, null],
    ["no code", undefined, null, null],
  ])("fills link and expiry from the start answer for %s", (_, user_code, uri, expires) => {
    const info = toPairingInfo({ state: "pending", user_code }, start);
    expect([info.verification_uri, info.expires_at]).toEqual([uri, expires]);
  });

  it("keeps the core's own link and expiry, and copies message and error code", () => {
    const info = toPairingInfo(
      { state: "error", user_code: "ABCD1234", verification_uri: "https://quillmarsh.com/other", expires_at: T1, message: "m", error_code: "update_required" },
      start,
    );
    expect(info).toEqual({
      state: "error",
      user_code: "ABCD1234",
      verification_uri: "https://quillmarsh.com/other",
      expires_at: T1,
      message: "m",
      error_code: "update_required",
    });
    expect(toPairingInfo({ state: "pending", user_code: "X" }, null)).toMatchObject({ message: null, error_code: null, verification_uri: null });
  });
});

describe("settings", () => {
  it.each([
    [{ max_concurrency: 3, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 20, cache_used_bytes: 1024 },
      { concurrency: 3, browser: "chrome", browser_detected: "msedge", cache_limit_gb: 20, cache_used_bytes: 1024 }],
    [{ max_concurrency: 2, browser: "firefox", browser_detected: "firefox", cache_limit_gb: 5, cache_used_bytes: "12" },
      { concurrency: 2, browser: "auto", browser_detected: null, cache_limit_gb: 5, cache_used_bytes: null }],
    [{}, { concurrency: null, browser: "auto", browser_detected: null, cache_limit_gb: null, cache_used_bytes: null }],
  ])("view of %j", (answer, view) => {
    expect(toSettingsView(answer)).toEqual(view);
  });

  it.each([
    [{ concurrency: 4 }, { max_concurrency: 4 }],
    [{ browser: "bundled" as const }, { browser: "bundled" }],
    [{ cache_limit_gb: 0 }, { cache_limit_gb: 0 }],
    [{ concurrency: 1, browser: "auto" as const, cache_limit_gb: 8 }, { max_concurrency: 1, browser: "auto", cache_limit_gb: 8 }],
    [{}, {}],
  ])("body of %j sends exactly %j", (patch, body) => {
    expect(toSettingsBody(patch)).toStrictEqual(body);
  });
});

describe("subjects", () => {
  it.each([
    ["xiaohongshu", "小红书"],
    ["wechat_channels", "视频号"],
    ["wechat_official", "公众号"],
    ["bilibili", "B站"],
    ["x", "X"],
    ["tiktok", "TikTok"],
    ["mastodon", "mastodon"],
    ["toString", "toString"],
  ])("platformName(%s) = %s", (code, name) => {
    expect(platformName(code)).toBe(name);
  });

  it.each([
    [null, "号", "标题", ""],
    ["douyin", "官方号", "标题", "抖音 · 官方号"],
    ["douyin", null, "标题", "抖音「标题」"],
    ["douyin", null, null, "抖音"],
    ["douyin", "", "", "抖音"],
  ])("subjectLabel(%j, %j, %j) = %j", (platform, account, title, label) => {
    expect(subjectLabel(platform, account, title)).toBe(label);
  });

  it.each([
    ["", "已发布", "douyin", "已发布"],
    ["抖音 · 官方号", "已发布", "douyin", "抖音 · 官方号：已发布"],
    ["抖音 · 官方号", "抖音要求验证", "douyin", "抖音要求验证"],
    ["抖音 · 官方号", "抖音要求验证", null, "抖音 · 官方号：抖音要求验证"],
  ])("withSubject(%j, %j, %j) = %j", (label, message, platform, text) => {
    expect(withSubject(label, message, platform)).toBe(text);
  });
});

describe("events", () => {
  it.each([
    [{ event: "job_finished", outcome: "success" }, "info", "已发布"],
    [{ event: "job_finished", outcome: "manual" }, "error", "没发出去"],
    [{ event: "job_cancelled" }, "warn", "控制台取消了这个任务"],
    [{ event: "revoked" }, "error", "已断开这台电脑"],
    [{ event: "assisted_publish_waiting" }, "info", "内容已填好，请核对后点「发布」"],
    [{ event: "assisted_publish_confirmed" }, "info", "已点发布，正在确认结果"],
    [{ event: "assisted_publish_timeout" }, "error", "等太久没人点发布，已改为人工发布"],
    [{ event: "human_verification_required" }, "warn", "平台要求验证，请在浏览器里完成"],
    [{ event: "human_verification_resolved" }, "info", "验证已完成"],
    [{ event: "human_verification_timeout" }, "error", "验证等太久没完成"],
    [{ event: "login_started" }, "info", "已打开登录页，等你扫码"],
    [{ event: "login_finished", ok: false }, "error", "扫码登录没有完成"],
    [{ event: "login_finished" }, "info", "扫码登录成功"],
    [{ event: "login_check", status: "expiring" }, "warn", "已检查登录状态"],
    [{ event: "login_check", status: "expired" }, "error", "已检查登录状态"],
    [{ event: "login_check", ok: false, status: "valid" }, "error", "已检查登录状态"],
    [{ event: "login_check", status: "valid" }, "info", "已检查登录状态"],
    [{ event: "update_required" }, "warn", "需要更新到新版本才能继续接收任务"],
    [{ event: "status", state_label: "在线" }, "info", "状态：在线"],
    [{ event: "status" }, "info", null],
    [{ event: "something_new" }, "info", null],
    [{ event: "toString" }, "info", null],
  ])("%j: level %s, text %j", (event, level, text) => {
    expect(eventLevel(event)).toBe(level);
    expect(eventText(event)).toBe(text);
  });

  it.each([
    ["received with account and title", { event: "job_received", platform: "xiaohongshu", account_name: "日常号", title: "春装" }, "收到任务：小红书 · 日常号「春装」"],
    ["received with title only", { event: "job_received", platform: "xiaohongshu", title: "春装" }, "收到任务：小红书「春装」"],
    ["received without platform", { event: "job_received", title: "春装" }, "收到任务"],
    ["received with its own message", { event: "job_received", platform: "weibo", message: "新任务" }, "微博：新任务"],
    ["message wins over the event text", { event: "job_finished", outcome: "success", platform: "douyin", account_name: "官方号", message: "发好了" }, "抖音 · 官方号：发好了"],
    ["event text with subject", { event: "job_finished", outcome: "failed", platform: "douyin", title: "探店" }, "抖音「探店」：没发出去"],
    ["message naming the platform", { event: "login_check", status: "expiring", platform: "douyin", account_name: "官方号", message: "抖音登录快过期了" }, "抖音登录快过期了"],
  ])("line for %s", (_, event, text) => {
    expect(toLogLine({ id: 7, ts: T1, ...event })?.text).toBe(text);
  });

  it("keeps id, time and level, and gives no line for an event without text", () => {
    expect(toLogLine({ id: 12, ts: T1, event: "login_check", status: "expiring" })).toEqual({
      seq: 12,
      at: T1,
      level: "warn",
      text: "已检查登录状态",
    });
    expect(toLogLine({ id: 13, ts: T1, event: "status" })).toBeNull();
    expect(toLogLine({ id: 14, ts: "later", event: "revoked" })?.at).toBeNull();
  });
});
