import type { ReactNode } from "react";

export function EmptyState({ icon, title, text, action }: { icon?: ReactNode; title: ReactNode; text?: ReactNode; action?: ReactNode }) {
  return (
    <div className="flex flex-col items-center justify-center px-6 py-10 text-center">
      {icon && <div className="mb-3 text-muted-foreground/70 [&_svg]:size-8">{icon}</div>}
      <p className="text-[14px] font-medium">{title}</p>
      {text && <p className="mt-1 max-w-[360px] text-[12.5px] leading-relaxed text-muted-foreground">{text}</p>}
      {action && <div className="mt-4">{action}</div>}
    </div>
  );
}
