import * as SelectPrimitive from "@radix-ui/react-select";
import { Check, ChevronDown } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../../shared/cn";

export interface SelectChoice {
  value: string;
  label: ReactNode;
}

// A drop-down of a few choices; an empty value shows the placeholder.
export function Select({
  value,
  onValueChange,
  choices,
  placeholder,
  disabled,
  label,
  className,
}: {
  value: string;
  onValueChange: (value: string) => void;
  choices: SelectChoice[];
  placeholder?: ReactNode;
  disabled?: boolean;
  // The accessible name of the trigger.
  label?: string;
  className?: string;
}) {
  return (
    <SelectPrimitive.Root value={value} onValueChange={onValueChange} disabled={disabled}>
      <SelectPrimitive.Trigger
        aria-label={label}
        className={cn(
          "inline-flex h-8 min-w-[104px] cursor-default items-center justify-between gap-2 rounded-lg border border-input bg-card px-3 text-[13px] shadow-xs transition-colors outline-none",
          "hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:ring-offset-1 focus-visible:ring-offset-background",
          "disabled:opacity-50 data-[placeholder]:text-muted-foreground",
          className,
        )}
      >
        <SelectPrimitive.Value placeholder={placeholder} />
        <SelectPrimitive.Icon asChild>
          <ChevronDown aria-hidden="true" className="size-3.5 opacity-60" />
        </SelectPrimitive.Icon>
      </SelectPrimitive.Trigger>
      <SelectPrimitive.Portal>
        <SelectPrimitive.Content
          position="popper"
          sideOffset={4}
          className="z-50 min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-lg border bg-card p-1 text-card-foreground shadow-lg"
        >
          <SelectPrimitive.Viewport>
            {choices.map((c) => (
              <SelectPrimitive.Item
                key={c.value}
                value={c.value}
                className="relative flex h-8 cursor-default items-center rounded-md pr-8 pl-2.5 text-[13px] outline-none select-none data-[highlighted]:bg-muted"
              >
                <SelectPrimitive.ItemText>{c.label}</SelectPrimitive.ItemText>
                <SelectPrimitive.ItemIndicator className="absolute right-2 inline-flex items-center text-primary">
                  <Check aria-hidden="true" className="size-3.5" />
                </SelectPrimitive.ItemIndicator>
              </SelectPrimitive.Item>
            ))}
          </SelectPrimitive.Viewport>
        </SelectPrimitive.Content>
      </SelectPrimitive.Portal>
    </SelectPrimitive.Root>
  );
}
