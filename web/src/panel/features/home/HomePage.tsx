import { ChevronRight, Inbox, Pause, Play, WifiOff } from "lucide-react";
import { useMemo, useState } from "react";
import { toast } from "sonner";
import { cn } from "../../../shared/cn";
import { jobsApi } from "../../data/jobs";
import type { DeviceStatus } from "../../data/status";
import { error_text } from "../../services/errors";
import { useServices } from "../../services/services";
import { useCore } from "../../state/CoreProvider";
import { DEVICE_STATES, device_state, type DeviceState } from "../../state/deviceState";
import { goTo } from "../../state/router";
import { Button } from "../../ui/components/Button";
import { EmptyState } from "../../ui/components/EmptyState";
import { SectionCard } from "../../ui/components/SectionCard";
import { StatusDot } from "../../ui/components/StatusDot";
import { useClock } from "../../ui/useNow";
import { usePolling } from "../../ui/usePolling";
import { homeApi } from "./api";
import { Banner } from "./Banner";
import { CurrentJobRow } from "./CurrentJobRow";
import { connectionSubtitle, connectionTitle, receiving, todayCounts } from "./records";

export const HOME_JOBS_POLL_MS = 10_000;

const DISC: Partial<Record<DeviceState, string>> = {
  online: "bg-ok/14 dark:bg-ok/18",
  waiting_user: "bg-warn/20",
  needs_action: "bg-danger/14 dark:bg-danger/18",
};

function StatusCard({ status, state }: { status: DeviceStatus; state: DeviceState }) {
  const { core } = useServices();
  const { refresh } = useCore();
  const [switching, setSwitching] = useState(false);

  const togglePause = async () => {
    setSwitching(true);
    try {
      await homeApi(core).setPaused(!status.paused);
      await refresh();
    } catch (err) {
      toast.error(error_text(err));
    } finally {
      setSwitching(false);
    }
  };

  return (
    <section className="flex items-center gap-3.5 rounded-xl border bg-card px-4 py-4 text-card-foreground shadow-xs">
      <div
        data-testid="status-disc"
        className={cn("flex size-10 shrink-0 items-center justify-center rounded-full", DISC[state] ?? "bg-muted")}
      >
        <StatusDot tone={DEVICE_STATES[state].tone} size={12} pulse={state === "waiting_user"} />
      </div>
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-[15px] leading-6 font-semibold">{connectionTitle(status)}</h1>
        <p className="truncate text-[12.5px] text-muted-foreground">{connectionSubtitle(status)}</p>
      </div>
      {status.connection === "online" &&
        !status.update_required &&
        (status.paused ? (
          <Button size="sm" disabled={switching} onClick={() => void togglePause()}>
            <Play aria-hidden="true" />
            继续接收
          </Button>
        ) : (
          <Button size="sm" variant="outline" disabled={switching} onClick={() => void togglePause()}>
            <Pause aria-hidden="true" />
            暂停接收
          </Button>
        ))}
    </section>
  );
}

function CountTile({ label, value, alert = false }: { label: string; value: number; alert?: boolean }) {
  return (
    <button
      type="button"
      onClick={() => goTo({ page: "jobs" })}
      className={cn(
        "group flex cursor-default flex-col items-start rounded-xl border bg-card px-4 py-3 text-left text-card-foreground shadow-xs transition-colors outline-none",
        "hover:bg-muted/60 focus-visible:ring-2 focus-visible:ring-ring/50",
      )}
    >
      <span className="flex w-full items-center justify-between text-[12.5px] text-muted-foreground">
        {label}
        <ChevronRight aria-hidden="true" className="size-3.5 opacity-0 transition-opacity group-hover:opacity-70" />
      </span>
      <span
        className={cn(
          "mt-1 text-[24px] leading-8 font-semibold tabular-nums",
          alert && value > 0 && "text-red-600 dark:text-red-400",
        )}
      >
        {value}
      </span>
    </button>
  );
}

export function HomePage() {
  const { core } = useServices();
  const { status } = useCore();
  const api = useMemo(() => jobsApi(core), [core]);
  const jobs = usePolling(() => api.jobs(), HOME_JOBS_POLL_MS);
  const recent = jobs.data?.recent;
  const today = useClock((now) => todayCounts(recent ?? [], now), 1000);

  if (!status) return null;
  const state = device_state(status);
  const offline = state === "offline";

  // Stacked blocks, not a flex column: a ticking deadline then repaints its
  // own lines, not its whole card (see PanelLayout).
  return (
    <div className="space-y-4">
      <StatusCard status={status} state={state} />
      {status.update_required && (
        <Banner
          tone="danger"
          title="请更新到最新版"
          text="现在不能接收任务，更新后自动恢复。"
          action={
            <Button size="sm" onClick={() => goTo({ page: "settings" })}>
              去更新
            </Button>
          }
        />
      )}
      {status.attention === "needs_action" && status.attention_text && (
        <Banner
          tone="danger"
          title={status.attention_text}
          action={
            <Button size="sm" variant="outline" onClick={() => goTo({ page: "accounts" })}>
              打开账号
            </Button>
          }
        />
      )}
      <SectionCard title="当前任务">
        {status.current_jobs.length > 0 ? (
          <ul className="divide-y">
            {status.current_jobs.map((job) => (
              <CurrentJobRow key={job.id} job={job} />
            ))}
          </ul>
        ) : (
          <EmptyState
            icon={offline ? <WifiOff aria-hidden="true" /> : <Inbox aria-hidden="true" />}
            title="暂时没有任务"
            text={receiving(status) ? "有新任务会自动填好内容，再提醒你核对" : undefined}
          />
        )}
      </SectionCard>
      <div className="grid grid-cols-3 gap-3">
        <CountTile label="排队中" value={status.counts.queued} />
        <CountTile label="今天已发布" value={today.done} />
        <CountTile label="今天没发出去" value={today.failed} alert />
      </div>
      <p className="sr-only">{DEVICE_STATES[state].label}</p>
    </div>
  );
}
