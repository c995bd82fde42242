import type { ReactNode } from "react";
import { cn } from "../../../shared/cn";

// Label and hint on the left, the control on the right.
export function SettingRow({
  label,
  hint,
  align = "center",
  children,
  below,
}: {
  label: ReactNode;
  hint?: ReactNode;
  align?: "center" | "top";
  children?: ReactNode;
  // Shown under the row, across its width.
  below?: ReactNode;
}) {
  return (
    <div className="px-4 py-3.5" role="group" aria-label={typeof label === "string" ? label : undefined}>
      <div className={cn("flex justify-between gap-6", align === "top" ? "items-start" : "items-center")}>
        <div className="min-w-0">
          <p className="text-[13.5px] leading-5 font-medium">{label}</p>
          {hint && <p className="mt-0.5 text-[12.5px] leading-relaxed break-words whitespace-pre-line text-muted-foreground">{hint}</p>}
        </div>
        {children && <div className="flex shrink-0 items-center">{children}</div>}
      </div>
      {below}
    </div>
  );
}

// The rows of a section, with lines between them.
export function SettingRows({ children }: { children: ReactNode }) {
  return <div className="divide-y">{children}</div>;
}
