import type { ReactNode } from "react";
import { CircleX, ExternalLink, LoaderCircle, MonitorSmartphone, RotateCcw, WifiOff } from "lucide-react";
import { Button } from "../shared/Button";
import { cn } from "../shared/cn";
import { RaisedLogo } from "../shared/Logo";
import { groupCode, type ShellView } from "./view";

export interface SignInActions {
  // The primary buttons' sign-in, dropped while busy.
  signIn(): void;
  // "重新打开浏览器": the same command, never held back.
  reopen(): void;
  cancel(): void;
  retry(): void;
  openLocal(): void;
}

// A 14 px muted line with a spinning loader before the text.
export function SpinnerLine({ text }: { text: string }) {
  return (
    <p className="flex items-center justify-center gap-2 text-[14px] text-muted-foreground">
      <LoaderCircle className="size-3.5 shrink-0 animate-spin" aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

function Note({ children }: { children: ReactNode }) {
  return <p className="max-w-[420px] text-[13px] leading-relaxed text-balance text-muted-foreground">{children}</p>;
}

function ThisComputer({ onClick, size = "sm" }: { onClick(): void; size?: "sm" | "default" }) {
  return (
    <Button variant="ghost" size={size} className="text-muted-foreground hover:text-foreground" onClick={onClick}>
      <MonitorSmartphone aria-hidden="true" />
      这台电脑
    </Button>
  );
}

function PrimaryButton({ icon, label, busy, onClick }: { icon: ReactNode; label: string; busy: boolean; onClick(): void }) {
  return (
    <Button size="lg" className="h-11 min-w-[240px] text-[15px]" disabled={busy} onClick={onClick}>
      {icon}
      {label}
    </Button>
  );
}

// The display code, grouped, with the letter spacing taken off each group's
// end so the groups sit exactly 0.6 em apart and the line stays centred. The
// groups are inline, so a copied code has no spaces or line breaks in it.
function CodeLine({ code }: { code: string }) {
  return (
    <div
      role="group"
      aria-label="核对码"
      className="selectable my-1 w-full cursor-text font-mono text-[44px] leading-tight font-semibold tracking-[0.25em] [overflow-wrap:anywhere] text-foreground"
    >
      {groupCode(code).map((group, i) => (
        <span key={i} className={cn("-mr-[0.25em]", i > 0 && "ml-[0.6em]")}>
          {group}
        </span>
      ))}
    </div>
  );
}

function Content({ view, busy, actions }: { view: ShellView; busy: boolean; actions: SignInActions }) {
  switch (view.phase) {
    case "loading":
    case "signed_in":
      return <SpinnerLine text="正在打开溪石舟…" />;
    case "finishing":
      return <SpinnerLine text="已允许，正在打开溪石舟…" />;
    case "starting":
      return <SpinnerLine text="正在准备登录…" />;
    case "offline":
      return (
        <>
          <h1 className="flex items-center justify-center gap-2 text-[15px] font-medium">
            <WifiOff className="size-4 shrink-0 text-warn" aria-hidden="true" />
            网络中断，正在重试
          </h1>
          <Note>连上网络后会自动打开溪石舟。这台电脑上正在进行的发布不受影响。</Note>
          <div className="mt-1 flex items-center justify-center gap-2">
            <Button variant="outline" onClick={actions.retry}>
              立即重试
            </Button>
            <ThisComputer size="default" onClick={actions.openLocal} />
          </div>
        </>
      );
    case "signed_out":
      return (
        <>
          <h1 className="text-[20px] font-semibold">登录溪石舟</h1>
          <Note>会在浏览器里打开溪石舟，登录后点「允许」，就会回到这里。</Note>
          {view.message ? <p className="max-w-[420px] text-[13px] text-danger">{view.message}</p> : null}
          <div className="mt-2 flex flex-col items-center gap-2">
            <PrimaryButton
              icon={<ExternalLink aria-hidden="true" />}
              label="在浏览器中登录"
              busy={busy}
              onClick={actions.signIn}
            />
            <ThisComputer onClick={actions.openLocal} />
          </div>
        </>
      );
    case "waiting":
      return (
        <>
          <h1 className="text-[18px] font-semibold">在浏览器里输入下面的核对码，然后点允许</h1>
          <CodeLine code={view.display_code} />
          <Note>不分大小写。不是你自己打开的登录页面，不要输入。</Note>
          <SpinnerLine text="等待浏览器确认…" />
          <div className="mt-1 flex items-center justify-center gap-2">
            <Button variant="outline" onClick={actions.reopen}>
              重新打开浏览器
            </Button>
            <Button variant="ghost" className="text-muted-foreground hover:text-foreground" onClick={actions.cancel}>
              取消
            </Button>
          </div>
        </>
      );
    case "cancelled":
      return (
        <>
          <h1 className="flex items-center justify-center gap-2 text-[17px] font-semibold">
            <CircleX className="size-5 shrink-0 text-danger" aria-hidden="true" />
            {view.message}
          </h1>
          <Note>为了安全，这次登录不能再用了。重新开始会生成新的核对码。</Note>
          <div className="mt-2 flex flex-col items-center gap-2">
            <PrimaryButton icon={<RotateCcw aria-hidden="true" />} label="重新开始" busy={busy} onClick={actions.signIn} />
            <ThisComputer onClick={actions.openLocal} />
          </div>
        </>
      );
    default:
      return null;
  }
}

// The sign-in page: the logo on top, the phase's content below. The first
// (loading) view is also rendered into shell.html by the build, so its
// markup must not depend on anything but the view.
export function SignInView({ view, busy, actions }: { view: ShellView; busy: boolean; actions: SignInActions }) {
  return (
    // The column starts where the tallest phase (waiting) would be centred, so
    // the logo stays put while the phases change below it.
    <main className="flex min-h-full flex-col items-center px-8 pt-[max(2.5rem,calc(50vh-170px))] pb-10">
      <div className="flex w-full max-w-[440px] flex-col items-center gap-7 text-center">
        <RaisedLogo />
        <div aria-live="polite" className="w-full">
          <div
            key={view.phase}
            className={cn(
              "flex flex-col items-center gap-4",
              // The first view fades in late, so a quick answer never flashes a spinner.
              view.phase === "loading" ? "animate-fade-in" : "animate-enter",
            )}
          >
            <Content view={view} busy={busy} actions={actions} />
          </div>
        </div>
      </div>
    </main>
  );
}
