import type { ReactNode } from "react";
import { cn } from "../../../shared/cn";

export function SectionCard({
  title,
  extra,
  children,
  className,
}: {
  title: ReactNode;
  extra?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={cn("overflow-hidden rounded-xl border bg-card text-card-foreground shadow-xs", className)}>
      <div className="flex min-h-11 items-center justify-between gap-3 border-b px-4 py-2">
        <h2 className="text-[13.5px] font-semibold">{title}</h2>
        {extra && <div className="flex items-center gap-2 text-[12.5px] text-muted-foreground">{extra}</div>}
      </div>
      <div>{children}</div>
    </section>
  );
}
