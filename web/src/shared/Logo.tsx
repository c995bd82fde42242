import { cn } from "./cn";

export const LOGO_SRC = "/brand/logo-mark-192.png";
// The raised mark's shadow as an image (scripts/gen-artwork.mjs): a blurred
// CSS shadow would hold back the window's first frame where WebKit renders
// in software.
const LOGO_SHADOW_SRC = "/brand/logo-shadow-56.png";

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

// The 56 px mark raised off the page by a soft shadow below it.
export function RaisedLogo() {
  return (
    <span className="relative shrink-0">
      <img
        src={LOGO_SHADOW_SRC}
        width={112}
        height={112}
        alt=""
        aria-hidden="true"
        draggable={false}
        className="pointer-events-none absolute -inset-7 max-w-none select-none"
      />
      <Logo size={56} className="relative rounded-[14px]" />
    </span>
  );
}
