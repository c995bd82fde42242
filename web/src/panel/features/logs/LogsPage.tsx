import { CircleCheck, Download, ScrollText } from "lucide-react";
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { cn } from "../../../shared/cn";
import { error_text } from "../../services/errors";
import { useServices } from "../../services/services";
import { Button } from "../../ui/components/Button";
import { EmptyState } from "../../ui/components/EmptyState";
import { PageHeader } from "../../ui/components/PageHeader";
import { TONE_BADGE } from "../../ui/components/tone";
import { useNow } from "../../ui/useNow";
import { usePolling } from "../../ui/usePolling";
import { logsApi } from "./api";
import { clockText, exportedText, filterLines, groupByDay, mergeLogLines, reachesBack, type LogFilter } from "./lines";
import type { LogLine } from "./records";

// Polls run on the beats of this interval, never two at once, also while
// the window is hidden, so the log is complete when it comes back.
export const LOGS_POLL_MS = 2000;
// The first poll reads the 500 newest events; later ones read this many and
// read the 500 only when those do not reach back to the last line shown, so
// a page at rest does not move the whole window every poll.
const FOLLOW_EVENTS = 50;
const DAY_CLOCK_MS = 60_000;
// Within this distance of the bottom, new lines keep the list at the bottom.
const FOLLOW_PX = 80;

const NO_LINES: LogLine[] = [];

// The lines shown, merged from a loop of polls that starts with the page. A
// failed poll changes nothing; the next one may do better.
function useLogLines(api: ReturnType<typeof logsApi>): { lines: LogLine[]; loaded: boolean } {
  const merged = useRef<LogLine[]>(NO_LINES);
  const { data, loading } = usePolling(
    async () => {
      const last = merged.current.at(-1)?.seq;
      if (last !== undefined) {
        const recent = await api.recent(FOLLOW_EVENTS);
        if (reachesBack(recent, FOLLOW_EVENTS, last)) return (merged.current = mergeLogLines(merged.current, recent.lines));
      }
      return (merged.current = mergeLogLines(merged.current, await api.logs()));
    },
    LOGS_POLL_MS,
    [api],
    { keepPaceWhileHidden: true },
  );
  return { lines: data ?? NO_LINES, loaded: !loading };
}

const LEVEL_TAGS = {
  warn: { text: "注意", className: TONE_BADGE.warn },
  error: { text: "问题", className: TONE_BADGE.danger },
} as const;

const Line = memo(function Line({ line }: { line: LogLine }) {
  const tag = line.level === "info" ? null : LEVEL_TAGS[line.level];
  return (
    <li className="flex items-start gap-2.5 px-4 py-[5px] text-[12.5px] leading-5" data-level={line.level}>
      <time className="w-[60px] shrink-0 font-mono text-[12px] text-muted-foreground tabular-nums" dateTime={line.at ?? undefined}>
        {clockText(line.at)}
      </time>
      {/* A column of its own, so every text starts at the same place. */}
      <span className="flex w-[30px] shrink-0 justify-center">
        {tag && (
          <span className={cn("mt-px inline-flex h-[18px] items-center rounded px-1 text-[11px] font-medium", tag.className)}>
            {tag.text}
          </span>
        )}
      </span>
      <span className={cn("min-w-0 flex-1 break-words whitespace-pre-wrap", line.level === "error" && "text-red-700 dark:text-red-300")}>
        {line.text}
      </span>
    </li>
  );
});

function FilterButtons({ filter, onChange }: { filter: LogFilter; onChange: (f: LogFilter) => void }) {
  const choices: Array<[LogFilter, string]> = [
    ["all", "全部"],
    ["problems", "只看问题"],
  ];
  return (
    <div className="inline-flex rounded-lg border bg-muted/60 p-0.5" role="group" aria-label="筛选">
      {choices.map(([value, label]) => (
        <button
          key={value}
          type="button"
          aria-pressed={filter === value}
          onClick={() => onChange(value)}
          className={cn(
            "h-6 cursor-default rounded-md px-3 text-[12.5px] transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
            filter === value ? "bg-card font-medium text-foreground shadow-xs" : "text-muted-foreground hover:text-foreground",
          )}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

function LogList({ lines, filter, loaded }: { lines: LogLine[]; filter: LogFilter; loaded: boolean }) {
  const now = useNow(DAY_CLOCK_MS);
  const shown = useMemo(() => filterLines(lines, filter), [lines, filter]);
  const groups = useMemo(() => groupByDay(shown, now), [shown, now]);
  const box = useRef<HTMLDivElement>(null);
  // Whether the list sat at its bottom before the latest change; an empty list does.
  const atBottom = useRef(true);
  const onScroll = useCallback(() => {
    const el = box.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_PX;
  }, []);
  // Keys by seq; a seq the core repeats gets a count (seen only from odd cores).
  const keyOf = useMemo(() => {
    const seen = new Map<number, number>();
    const keys = new Map<LogLine, string>();
    for (const line of shown) {
      const n = seen.get(line.seq) ?? 0;
      seen.set(line.seq, n + 1);
      keys.set(line, n === 0 ? String(line.seq) : `${line.seq}:${n}`);
    }
    return keys;
  }, [shown]);
  // New lines: at the cap the count stays the same, so the newest line counts too.
  const last = shown.at(-1);
  const newest = last ? keyOf.get(last) : undefined;
  useLayoutEffect(() => {
    const el = box.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [shown.length, newest]);

  return (
    // Focusable, so that the keyboard can scroll it too: its lines hold nothing to focus.
    // Its shadow has no blur: each line scrolled in repaints the whole box,
    // and under software drawing a blurred shadow behind it costs three
    // times the lines themselves.
    <div
      ref={box}
      onScroll={onScroll}
      tabIndex={0}
      role="region"
      aria-label="日志列表"
      data-testid="log-list"
      className="selectable relative min-h-[320px] flex-1 overflow-y-auto rounded-xl border bg-card text-card-foreground shadow-[0_1px_0_0_rgb(0_0_0/0.05)] outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
    >
      {shown.length === 0 ? (
        loaded && (
          <div className="flex h-full items-center justify-center">
            {filter === "all" ? (
              <EmptyState icon={<ScrollText aria-hidden="true" />} title="还没有日志" />
            ) : (
              <EmptyState icon={<CircleCheck aria-hidden="true" />} title="没有问题记录" />
            )}
          </div>
        )
      ) : (
        groups.map((g) => (
          <section key={g.key} aria-label={g.label || undefined}>
            {g.label && (
              <h2 className="sticky top-0 z-10 border-b bg-card px-4 py-1.5 text-[12px] font-semibold text-muted-foreground">
                {g.label}
              </h2>
            )}
            <ol className="py-1">
              {g.lines.map((line) => (
                <Line key={keyOf.get(line)} line={line} />
              ))}
            </ol>
          </section>
        ))
      )}
    </div>
  );
}

function ExportButton() {
  const { core, host, inHost } = useServices();
  const api = useMemo(() => logsApi(core), [core]);
  const [exporting, setExporting] = useState(false);

  async function exportPackage() {
    setExporting(true);
    try {
      const { path, size_bytes } = await api.exportDiagnostics();
      toast.success("诊断包已导出", {
        description: exportedText(size_bytes),
        duration: 10_000,
        classNames: { actionButton: "bg-ok! text-ok-foreground! font-medium!" },
        action:
          inHost && path !== null
            ? {
                label: "打开所在文件夹",
                onClick: () => {
                  host.revealFile(path).catch((err) => toast.error(error_text(err, "没能打开所在文件夹")));
                },
              }
            : undefined,
      });
    } catch (err) {
      toast.error(error_text(err, "没能导出诊断包"));
    } finally {
      setExporting(false);
    }
  }

  return (
    <Button variant="outline" disabled={exporting} onClick={() => void exportPackage()}>
      <Download aria-hidden="true" />
      {exporting ? "正在导出…" : "导出诊断包"}
    </Button>
  );
}

export function LogsPage() {
  const { core } = useServices();
  const api = useMemo(() => logsApi(core), [core]);
  const { lines, loaded } = useLogLines(api);
  const [filter, setFilter] = useState<LogFilter>("all");

  return (
    <div className="flex h-full min-h-0 flex-col">
      <PageHeader
        title="日志"
        description="桌面端做过的每一步。诊断包不含账号登录信息和发布内容，由你决定要不要发给客服。"
        actions={<ExportButton />}
      />
      <div className="mb-3 flex items-center">
        <FilterButtons filter={filter} onChange={setFilter} />
      </div>
      <LogList lines={lines} filter={filter} loaded={loaded} />
    </div>
  );
}
