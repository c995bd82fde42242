import { cn } from "../../../shared/cn";
import { TONE_DOT, type Tone } from "./tone";

// An 8 px dot (or `size` px) in the tone's colour; with `pulse` a fading ring goes round it.
export function StatusDot({
  tone,
  pulse = false,
  size = 8,
  className,
}: {
  tone: Tone;
  pulse?: boolean;
  size?: number;
  className?: string;
}) {
  return (
    <span
      aria-hidden="true"
      data-tone={tone}
      className={cn("relative inline-flex shrink-0", className)}
      style={{ width: size, height: size }}
    >
      {pulse && <span className={cn("absolute inset-0 animate-ping rounded-full opacity-60", TONE_DOT[tone])} />}
      <span className={cn("relative inline-flex size-full rounded-full", TONE_DOT[tone])} />
    </span>
  );
}
