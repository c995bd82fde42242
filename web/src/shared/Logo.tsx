import { cn } from "./cn";

export const LOGO_SRC = "/brand/logo-mark-192.png";

// The product's mark. Decorative: the product name always stands beside it.
export function Logo({ size = 24, className }: { size?: number; className?: string }) {
  return (
    <img
      src={LOGO_SRC}
      width={size}
      height={size}
      alt=""
      aria-hidden="true"
      draggable={false}
      className={cn("pointer-events-none shrink-0 select-none", className)}
    />
  );
}
