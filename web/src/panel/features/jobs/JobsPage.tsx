import { Inbox } from "lucide-react";
import { useMemo, type ReactNode } from "react";
import { jobsApi, type JobItem } from "../../data/jobs";
import { useServices } from "../../services/services";
import { EmptyState } from "../../ui/components/EmptyState";
import { LoadFailed } from "../../ui/components/LoadFailed";
import { PageHeader } from "../../ui/components/PageHeader";
import { SectionCard } from "../../ui/components/SectionCard";
import { Spinner } from "../../ui/components/Spinner";
import { useClock } from "../../ui/useNow";
import { usePolling } from "../../ui/usePolling";
import { JobRow } from "./JobRow";
import { recentJobs } from "./records";

export const JOBS_POLL_MS = 3000;

function JobList({ jobs, details, finished, empty }: {
  jobs: JobItem[];
  details?: boolean;
  finished?: boolean;
  empty: ReactNode;
}) {
  if (jobs.length === 0) return empty;
  return (
    <ul className="divide-y">
      {jobs.map((job) => (
        <JobRow key={job.id} job={job} details={details} finished={finished} />
      ))}
    </ul>
  );
}

const EmptyLine = ({ text }: { text: string }) => <p className="px-4 py-4 text-[12.5px] text-muted-foreground">{text}</p>;

const count = (n: number) => `${n} 个`;

export function JobsPage() {
  const { core } = useServices();
  const api = useMemo(() => jobsApi(core), [core]);
  const { data, error, loading, refresh } = usePolling(() => api.jobs(), JOBS_POLL_MS);

  const running = data?.running ?? [];
  const queued = data?.queued ?? [];
  const all = data?.recent;
  const recent = useClock((now) => recentJobs(all ?? [], now), 1000);

  return (
    <div>
      <PageHeader title="任务" description="这台电脑收到的发布任务。内容和排期在控制台里改。" />
      {loading && !data ? (
        <EmptyState icon={<Spinner />} title="正在读取任务…" />
      ) : !data && error ? (
        <LoadFailed title="没能读取任务" error={error} onRetry={refresh} />
      ) : (
        // Stacked blocks, not a flex column: a ticking deadline then repaints
        // its own line, not its whole card (see PanelLayout).
        <div className="space-y-4">
          <SectionCard title="进行中" extra={count(running.length)}>
            <JobList jobs={running} details empty={<EmptyLine text="没有正在处理的任务。" />} />
          </SectionCard>
          <SectionCard title="排队中" extra={count(queued.length)}>
            <JobList jobs={queued} empty={<EmptyLine text="没有排队的任务。" />} />
          </SectionCard>
          <SectionCard title="最近 7 天" extra={count(recent.length)}>
            <JobList
              jobs={recent}
              finished
              empty={<EmptyState icon={<Inbox aria-hidden="true" />} title="最近 7 天还没有处理过任务" />}
            />
          </SectionCard>
        </div>
      )}
    </div>
  );
}
