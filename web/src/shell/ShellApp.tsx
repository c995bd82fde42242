import { useEffect } from "react";
import { LoaderCircle } from "lucide-react";
import { invoke } from "../shared/bridge";
import { isHost } from "../shared/isHost";
import { Logo } from "../shared/Logo";
import { useTheme } from "../shared/useTheme";

// A 14 px muted line with a spinning loader before the text.
export function SpinnerLine({ text }: { text: string }) {
  return (
    <p className="flex items-center justify-center gap-2 text-[14px] text-muted-foreground">
      <LoaderCircle className="size-3.5 animate-spin" aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

export function ShellApp() {
  useTheme();

  useEffect(() => {
    // Tells the host the page is up; the answer is the sign-in view.
    if (isHost()) invoke("shell_view").catch(() => {});
  }, []);

  return (
    <main className="flex h-full flex-col items-center justify-center px-8 pb-[6vh]">
      <div className="flex w-full max-w-[420px] flex-col items-center gap-6 text-center">
        <Logo size={56} className="rounded-[14px] shadow-[0_6px_18px_-6px_rgb(20_80_110/0.45)]" />
        <h1 className="text-[22px] font-semibold tracking-[0.08em]">溪石舟</h1>
        <div className="animate-fade-in" aria-live="polite">
          <SpinnerLine text="正在打开溪石舟…" />
        </div>
      </div>
    </main>
  );
}
