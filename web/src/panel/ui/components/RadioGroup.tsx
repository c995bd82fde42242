import * as RadioGroupPrimitive from "@radix-ui/react-radio-group";
import { useId, type ComponentProps, type ReactNode } from "react";
import { cn } from "../../../shared/cn";

export function RadioGroup({ className, ...props }: ComponentProps<typeof RadioGroupPrimitive.Root>) {
  return <RadioGroupPrimitive.Root className={cn("grid gap-2", className)} {...props} />;
}

// One choice with its label; the whole row picks it.
export function RadioItem({ value, children, disabled }: { value: string; children: ReactNode; disabled?: boolean }) {
  const id = useId();
  return (
    <div className="flex items-center gap-2">
      <RadioGroupPrimitive.Item
        id={id}
        value={value}
        disabled={disabled}
        className={cn(
          "peer inline-flex size-4 shrink-0 cursor-default items-center justify-center rounded-full border border-input bg-card shadow-xs transition-colors outline-none",
          "focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:ring-offset-1 focus-visible:ring-offset-background",
          "data-[state=checked]:border-primary disabled:opacity-50",
        )}
      >
        <RadioGroupPrimitive.Indicator className="size-2 rounded-full bg-primary" />
      </RadioGroupPrimitive.Item>
      <label htmlFor={id} className="text-[13px] leading-5 peer-disabled:opacity-50">
        {children}
      </label>
    </div>
  );
}
