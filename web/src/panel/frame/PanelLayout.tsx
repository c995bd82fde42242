import { House, ListChecks, ScrollText, Settings, UsersRound, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../shared/cn";
import { Logo } from "../../shared/Logo";
import { useServices } from "../services/services";
import { useCore } from "../state/CoreProvider";
import { DEVICE_STATES, device_state } from "../state/deviceState";
import { goTo, type Page } from "../state/router";
import { StatusDot } from "../ui/components/StatusDot";

const SIDEBAR_WIDTH = 196;

const NAV: Array<{ page: Page; label: string; icon: LucideIcon }> = [
  { page: "home", label: "首页", icon: House },
  { page: "accounts", label: "账号", icon: UsersRound },
  { page: "jobs", label: "任务", icon: ListChecks },
  { page: "logs", label: "日志", icon: ScrollText },
  { page: "settings", label: "设置", icon: Settings },
];

// A host on macOS draws the window buttons over the page; leave them room there.
function underTitleBar(inHost: boolean): boolean {
  return inHost && /mac/i.test(navigator.userAgent);
}

function NavBadge({ count, tone }: { count: number; tone: "danger" | "info" }) {
  return (
    <span
      className={cn(
        "ml-auto inline-flex h-[18px] min-w-[18px] items-center justify-center rounded-full px-1.5 text-[11px] leading-none font-semibold tabular-nums",
        tone === "danger" ? "bg-danger text-danger-foreground" : "bg-primary text-primary-foreground",
      )}
    >
      {count}
    </span>
  );
}

// The panel's frame: sidebar with navigation and device state, and the page.
export function PanelLayout({ page, children }: { page: Page; children?: ReactNode }) {
  const mac = underTitleBar(useServices().inHost);
  const { status } = useCore();
  const state = device_state(status);
  const { label, tone } = DEVICE_STATES[state];
  const expired = status?.counts.expired_accounts ?? 0;
  const tasks = (status?.counts.queued ?? 0) + (status?.current_jobs.length ?? 0);

  // The sidebar is placed beside the page, not laid out in a flex row with
  // it: WebKit repaints a whole flex item when one text in it changes, and
  // drawing without a GPU that was the whole page column each second of a
  // countdown.
  return (
    <div className="relative h-full">
      <aside
        className="absolute inset-y-0 left-0 flex flex-col border-r border-sidebar-border bg-sidebar"
        style={{ width: SIDEBAR_WIDTH }}
      >
        <div
          data-qlm-drag-region
          className="flex items-center gap-2.5 px-4 pb-5"
          style={{ paddingTop: mac ? 36 : 16 }}
        >
          <Logo size={28} className="rounded-[7px]" />
          <span className="truncate text-[13.5px] font-semibold tracking-wide">溪石舟 · 这台电脑</span>
        </div>
        <nav className="flex flex-1 flex-col gap-0.5 overflow-y-auto px-2.5" aria-label="页面">
          {NAV.map(({ page: p, label: text, icon: Icon }) => {
            const current = p === page;
            return (
              <button
                key={p}
                type="button"
                aria-current={current ? "page" : undefined}
                onClick={() => goTo({ page: p })}
                className={cn(
                  "flex h-9 w-full cursor-default items-center gap-2.5 rounded-lg px-3 text-left text-[13.5px] transition-colors outline-none",
                  "focus-visible:ring-2 focus-visible:ring-ring/50",
                  current
                    ? "bg-primary/12 font-semibold text-primary dark:bg-primary/16"
                    : "text-foreground/80 hover:bg-black/[0.04] hover:text-foreground dark:hover:bg-white/[0.05]",
                )}
              >
                <Icon aria-hidden="true" className="size-[17px] shrink-0" strokeWidth={current ? 2.2 : 1.9} />
                <span>{text}</span>
                {p === "accounts" && expired > 0 && <NavBadge count={expired} tone="danger" />}
                {p === "jobs" && tasks > 0 && <NavBadge count={tasks} tone="info" />}
              </button>
            );
          })}
        </nav>
        <div className="border-t border-sidebar-border px-4 py-3.5" data-testid="device-state">
          <div className="flex items-center gap-2 text-[12.5px] font-medium">
            <StatusDot tone={tone} pulse={state === "waiting_user"} />
            <span>{label}</span>
          </div>
          {status?.device_name && (
            <p className="mt-1 truncate pl-4 text-[12px] text-muted-foreground" title={status.device_name}>
              {status.device_name}
            </p>
          )}
        </div>
      </aside>
      <main className="flex h-full min-w-0 flex-col" style={{ marginLeft: SIDEBAR_WIDTH }}>
        {mac && <div data-qlm-drag-region className="h-7 shrink-0" />}
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pt-5 pb-8">{children}</div>
      </main>
    </div>
  );
}
