import * as ProgressPrimitive from "@radix-ui/react-progress";
import { cn } from "../../../shared/cn";

// A thin bar filled to `percent` (clamped to 0-100).
export function Progress({
  percent,
  className,
  barClassName,
  label,
}: {
  percent: number;
  className?: string;
  barClassName?: string;
  label?: string;
}) {
  const value = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
  return (
    <ProgressPrimitive.Root
      value={value}
      max={100}
      aria-label={label}
      className={cn("relative h-1.5 w-full overflow-hidden rounded-full bg-muted", className)}
    >
      <ProgressPrimitive.Indicator
        className={cn("h-full rounded-full bg-primary", barClassName)}
        style={{ width: `${value}%` }}
      />
    </ProgressPrimitive.Root>
  );
}
