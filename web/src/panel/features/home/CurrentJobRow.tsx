import { cn } from "../../../shared/cn";
import type { JobItem } from "../../data/jobs";
import { platformName } from "../../data/platforms";
import { OpenPublishPageButton } from "../../ui/components/OpenPublishPageButton";
import { PlatformIcon } from "../../ui/components/PlatformIcon";
import { Progress } from "../../ui/components/Progress";
import { StateBadge } from "../../ui/components/StateBadge";
import { formatClock, secondsUntil } from "../../ui/format";
import { useClock } from "../../ui/useNow";
import { isWaiting, jobDescription, JOB_STATES, PUBLISH_WINDOW_S } from "../../ui/jobState";

// The deadline's bar and line: the only part of the row that changes each
// second, so only it renders again (the row around it stays as it is).
function Deadline({ deadlineAt, assisted }: { deadlineAt: string | null; assisted: boolean }) {
  const remaining = useClock((now) => secondsUntil(deadlineAt, now), deadlineAt === null ? null : 1000);
  if (remaining === null) return null;
  return (
    <div className="mt-2 max-w-[360px]">
      {assisted && (
        <Progress
          percent={(remaining / PUBLISH_WINDOW_S) * 100}
          label="剩余时间"
          className="mb-1.5 bg-warn/20"
          barClassName="bg-warn"
        />
      )}
      <p className="text-[12px] text-amber-700 tabular-nums dark:text-amber-300">
        {`还剩 ${formatClock(remaining)}${assisted ? "，超时后改为人工发布" : ""}`}
      </p>
    </div>
  );
}

// One task in progress; a task waiting for the user counts down to its deadline.
export function CurrentJobRow({ job }: { job: JobItem }) {
  const waiting = isWaiting(job.state);
  const { label, tone } = JOB_STATES[job.state];
  const assisted = job.state === "waiting_user";
  return (
    <li
      data-job={job.id}
      className={cn("flex items-start gap-3 px-4 py-3.5", waiting && "bg-warn/[0.07] dark:bg-warn/[0.06]")}
    >
      <PlatformIcon platform={job.platform} size={28} decorative />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className="truncate text-[13.5px] font-medium">
            {platformName(job.platform)}
            {job.account_name && ` · ${job.account_name}`}
          </span>
          <StateBadge tone={tone}>{label}</StateBadge>
        </div>
        <p
          className={cn(
            "mt-0.5 text-[12.5px] leading-5",
            waiting ? "font-medium text-amber-700 dark:text-amber-300" : "text-muted-foreground",
          )}
        >
          {jobDescription(job)}
        </p>
        {job.title && (
          <p className="truncate text-[12.5px] leading-5 text-muted-foreground" title={job.title}>
            {job.title}
          </p>
        )}
        {waiting && <Deadline deadlineAt={job.deadline_at} assisted={assisted} />}
      </div>
      {waiting && (
        <div className="shrink-0 self-center">
          <OpenPublishPageButton jobId={job.id} />
        </div>
      )}
    </li>
  );
}
