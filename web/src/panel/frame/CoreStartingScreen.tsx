import { CircleAlert } from "lucide-react";
import { Logo } from "../../shared/Logo";
import type { CoreStatus } from "../services/host";
import { Spinner } from "../ui/components/Spinner";

export function startingTitle(core: CoreStatus, unreachable: boolean): string {
  switch (core.phase) {
    case "starting":
      return "正在启动…";
    case "restarting":
      return "溪石舟没有响应，正在重新启动";
    case "failed":
      return "没能启动";
    default:
      return unreachable ? "溪石舟没有响应" : "正在启动…";
  }
}

export function startingDetail(core: CoreStatus): string {
  if (core.phase === "failed") return core.message || "请重新安装溪石舟。";
  if (core.restarts > 2) {
    return `已经自动重试 ${core.restarts} 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。`;
  }
  return "稍等片刻，会自动继续。";
}

// Stands in front of everything while the core is not ready.
export function CoreStartingScreen({ core, unreachable }: { core: CoreStatus; unreachable: boolean }) {
  const failed = core.phase === "failed";
  return (
    <div data-qlm-drag-region className="flex h-full flex-col items-center justify-center px-8 pb-[6vh]">
      <div data-qlm-drag-region className="flex w-full max-w-[400px] flex-col items-center text-center">
        <Logo size={48} className="rounded-[12px] shadow-[0_6px_18px_-8px_rgb(20_80_110/0.5)]" />
        <h1 className="mt-6 flex items-center gap-2 text-[16px] font-semibold" role="status" aria-live="polite">
          {failed ? (
            <CircleAlert aria-hidden="true" className="size-[18px] shrink-0 text-danger" />
          ) : (
            <Spinner className="size-[17px] text-muted-foreground" />
          )}
          <span>{startingTitle(core, unreachable)}</span>
        </h1>
        {/* Our own sentences break at their punctuation; the core's message may be anything. */}
        <p className={"mt-2.5 text-[13px] leading-relaxed text-balance text-muted-foreground"}>
          {startingDetail(core)}
        </p>
      </div>
    </div>
  );
}
