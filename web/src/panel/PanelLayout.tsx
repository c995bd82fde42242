import type { ReactNode } from "react";
import { isHost } from "../shared/isHost";
import { Logo } from "../shared/Logo";

const SIDEBAR_WIDTH = 196;

// macOS draws the window buttons over the page; leave them room there.
function underTitleBar(): boolean {
  return isHost() && /mac/i.test(navigator.userAgent);
}

// The panel's frame: the sidebar with the product's mark, and the main area.
export function PanelLayout({ nav, footer, children }: { nav?: ReactNode; footer?: ReactNode; children?: ReactNode }) {
  const mac = underTitleBar();
  return (
    <div className="flex h-full">
      <aside
        className="flex h-full shrink-0 flex-col border-r border-sidebar-border bg-sidebar"
        style={{ width: SIDEBAR_WIDTH }}
      >
        <div
          data-qlm-drag-region
          className="flex items-center gap-2.5 px-4 pb-4"
          style={{ paddingTop: mac ? 36 : 16 }}
        >
          <Logo size={28} className="rounded-[7px]" />
          <span className="truncate text-[13.5px] font-semibold tracking-wide">溪石舟 · 这台电脑</span>
        </div>
        <nav className="flex-1 overflow-y-auto px-2.5">{nav}</nav>
        {footer && <div className="border-t border-sidebar-border px-4 py-3">{footer}</div>}
      </aside>
      <main className="flex min-w-0 flex-1 flex-col">
        {mac && <div data-qlm-drag-region className="h-7 shrink-0" />}
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pt-5 pb-8">{children}</div>
      </main>
    </div>
  );
}
