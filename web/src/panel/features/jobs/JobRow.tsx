import { Clock } from "lucide-react";
import type { JobItem } from "../../data/jobs";
import { platformName } from "../../data/platforms";
import { OpenPublishPageButton } from "../../ui/components/OpenPublishPageButton";
import { PlatformIcon } from "../../ui/components/PlatformIcon";
import { StateBadge } from "../../ui/components/StateBadge";
import { formatClock, relativeTime, secondsUntil } from "../../ui/format";
import { isWaiting, jobDescription, JOB_STATES } from "../../ui/jobState";
import { useClock } from "../../ui/useNow";

export function JobRow({
  job,
  details = false,
  finished = false,
}: {
  job: JobItem;
  details?: boolean;
  finished?: boolean;
}) {
  const waiting = isWaiting(job.state);
  // Only what the row shows of the time: its countdown and its finish time;
  // a row showing neither needs no clock.
  const { remaining, ago } = useClock(
    (now) => ({
      remaining: waiting ? secondsUntil(job.deadline_at, now) : null,
      ago: finished ? relativeTime(job.finished_at, now) : "",
    }),
    waiting || finished ? 1000 : null,
  );
  const { label, tone } = JOB_STATES[job.state];
  const subject = platformName(job.platform) + (job.account_name ? ` · ${job.account_name}` : "");
  return (
    <li data-job={job.id} className="flex items-center gap-3 px-4 py-2.5">
      <PlatformIcon platform={job.platform} size={22} decorative />
      <div className="min-w-0 flex-1">
        <p className="truncate text-[13px] leading-5 font-medium" title={job.title || undefined}>
          {job.title}
        </p>
        <p className="truncate text-[12px] leading-5 text-muted-foreground">
          {subject}
          {details && ` · ${jobDescription(job)}`}
        </p>
      </div>
      {remaining !== null && (
        <span className="flex shrink-0 items-center gap-1 text-[12px] text-amber-700 tabular-nums dark:text-amber-300">
          <Clock aria-hidden="true" className="size-3.5" />
          {`还剩 ${formatClock(remaining)}`}
        </span>
      )}
      <StateBadge tone={tone}>{label}</StateBadge>
      {remaining !== null && <OpenPublishPageButton jobId={job.id} size="xs" />}
      <span className="w-[88px] shrink-0 text-right text-[12px] text-muted-foreground tabular-nums">
        {ago}
      </span>
    </li>
  );
}
