import { LoaderCircle } from "lucide-react";
import { cn } from "../../../shared/cn";

export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle aria-hidden="true" className={cn("size-4 shrink-0 animate-spin", className)} />;
}
