import type { ReactNode } from "react";
import { cn } from "../../../shared/cn";
import { TONE_BADGE, type Tone } from "./tone";

export function StateBadge({ tone, children, className }: { tone: Tone; children: ReactNode; className?: string }) {
  return (
    <span
      data-tone={tone}
      className={cn(
        "inline-flex h-5 shrink-0 items-center gap-1 rounded-full px-2 text-[11.5px] leading-none font-medium whitespace-nowrap",
        TONE_BADGE[tone],
        className,
      )}
    >
      {children}
    </span>
  );
}
