import { describe, expect, it } from "vitest";
import type { JobItem, JobState } from "../../data/jobs";
import { connectionSubtitle, connectionTitle, todayCounts } from "./records";

describe("status card texts", () => {
  it.each([
    ["online", "青禾", false, "Mac", "已连接「青禾」", "这台电脑：Mac · 正在接收任务"],
    ["online", null, false, null, "已连接", "这台电脑：未命名 · 正在接收任务"],
    ["online", "青禾", true, "Mac", "已连接「青禾」", "已暂停接收任务，正在进行的任务会继续完成"],
    ["connecting", "青禾", true, "Mac", "正在连接溪石舟…", "马上就好"],
    ["offline", "青禾", true, "Mac", "连不上溪石舟，正在自动重试", "已暂停接收任务，正在进行的任务会继续完成"],
    ["offline", "青禾", false, "Mac", "连不上溪石舟，正在自动重试", "新任务会在溪石舟排队，连上后自动接收"],
    ["unknown", "青禾", true, "Mac", "这台电脑未连接", "溪石舟没有响应，正在重新连接…"],
  ] as const)("%s, team %j, paused %s", (connection, team_name, paused, device_name, title, subtitle) => {
    const status = { connection, team_name, paused, device_name, update_required: false };
    expect([connectionTitle(status), connectionSubtitle(status)]).toEqual([title, subtitle]);
  });
});

const job = (state: JobState, finished_at: string | null): JobItem => ({
  id: "j",
  platform: "weibo",
  account_name: null,
  title: "",
  state,
  message: null,
  finished_at,
  deadline_at: null,
});

describe("todayCounts", () => {
  // Local times: the day starts at local midnight whatever the zone.
  const now = new Date(2025, 2, 14, 0, 30).getTime();
  const at = (h: number, m: number, s = 0, d = 14) => new Date(2025, 2, d, h, m, s).toISOString();

  it("counts published and failed results since local midnight", () => {
    expect(
      todayCounts(
        [
          job("succeeded", at(0, 0)),
          job("succeeded", at(0, 29)),
          job("failed", at(0, 10)),
          job("failed", at(23, 59, 59, 13)),
          job("succeeded", at(12, 0, 0, 13)),
          job("manual", at(0, 5)),
          job("cancelled", at(0, 5)),
          job("unknown", at(0, 5)),
          job("succeeded", "not a time"),
          job("failed", null),
        ],
        now,
      ),
    ).toEqual({ done: 2, failed: 1 });
  });

  it("is zero without results", () => {
    expect(todayCounts([], now)).toEqual({ done: 0, failed: 0 });
  });
});
