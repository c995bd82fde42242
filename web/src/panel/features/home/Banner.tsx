import { TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../../shared/cn";

export function Banner({
  tone,
  title,
  text,
  action,
}: {
  tone: "danger" | "warning";
  title: ReactNode;
  text?: ReactNode;
  action?: ReactNode;
}) {
  const danger = tone === "danger";
  return (
    <div
      role="alert"
      data-tone={tone}
      className={cn(
        "flex items-center gap-3 rounded-xl border px-4 py-3",
        danger ? "border-danger/25 bg-danger/8 dark:bg-danger/12" : "border-warn/40 bg-warn/12",
      )}
    >
      <TriangleAlert
        aria-hidden="true"
        className={cn("size-[18px] shrink-0", danger ? "text-danger" : "text-amber-600 dark:text-amber-300")}
      />
      <div className="min-w-0 flex-1">
        <p className={cn("text-[13px] leading-5 font-semibold", danger ? "text-red-700 dark:text-red-300" : "text-amber-800 dark:text-amber-200")}>
          {title}
        </p>
        {text && <p className="text-[12.5px] leading-5 text-foreground/75">{text}</p>}
      </div>
      {action && <div className="shrink-0">{action}</div>}
    </div>
  );
}
