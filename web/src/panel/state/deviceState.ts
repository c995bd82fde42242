import type { DeviceStatus } from "../data/status";
import type { Tone } from "../ui/components/tone";

export type DeviceState = "online" | "offline" | "paused" | "waiting_user" | "needs_action";

export const DEVICE_STATES: Record<DeviceState, { label: string; tone: Tone }> = {
  online: { label: "在线", tone: "ok" },
  offline: { label: "未连接", tone: "idle" },
  paused: { label: "已暂停接收任务", tone: "idle" },
  waiting_user: { label: "等你操作", tone: "warn" },
  needs_action: { label: "需要处理", tone: "danger" },
};

export function device_state(status: DeviceStatus | undefined | null): DeviceState {
  if (!status || !status.paired) return "offline";
  if (status.update_required) return "needs_action";
  if (status.connection !== "online") return "offline";
  if (status.attention === "waiting_user") return "waiting_user";
  if (status.attention === "needs_action") return "needs_action";
  return status.paused ? "paused" : "online";
}
