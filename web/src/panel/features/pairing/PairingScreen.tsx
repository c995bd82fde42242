import { CircleCheck, Copy, ExternalLink, RefreshCw, TriangleAlert } from "lucide-react";
import { toast } from "sonner";
import { Logo } from "../../../shared/Logo";
import { useServices } from "../../services/services";
import { Button } from "../../ui/components/Button";
import { Spinner } from "../../ui/components/Spinner";
import { formatClock } from "../../ui/format";
import { useClock } from "../../ui/useNow";
import { EXPIRED_MESSAGE, type PairingState } from "./PairingMachine";
import { PairingErrorPanel } from "./PairingErrorPanel";
import { usePairing } from "./usePairing";

const secondsBefore = (expiresAt: number, now: number) => Math.max(0, Math.floor((expiresAt - now) / 1000));

// A waiting code past its expiry is shown as expired before the machine notices.
export function shownState(state: PairingState, now: number): { state: PairingState; secondsLeft: number | null } {
  if (state.kind !== "waiting" || state.expiresAt === null) return { state, secondsLeft: null };
  const secondsLeft = secondsBefore(state.expiresAt, now);
  if (secondsLeft === 0) return { state: { kind: "expired", message: EXPIRED_MESSAGE }, secondsLeft };
  return { state, secondsLeft };
}

async function copyCode(code: string) {
  try {
    await navigator.clipboard.writeText(code);
    toast.success("配对码已复制");
  } catch {
    toast.error("没能复制，请手动输入");
  }
}

// "· mm:ss 后失效": the one text of the screen that changes each second, so
// only it renders again.
function ExpiryNote({ expiresAt }: { expiresAt: number }) {
  const secondsLeft = useClock((now) => secondsBefore(expiresAt, now), 1000);
  return <span className="ml-1 tabular-nums">· {formatClock(secondsLeft)} 后失效</span>;
}

function Waiting({ code, url, expiresAt }: { code: string; url: string | null; expiresAt: number | null }) {
  const { host } = useServices();
  return (
    <div className="flex flex-col items-center">
      <p className="text-[12px] font-medium tracking-[0.2em] text-muted-foreground">配对码</p>
      {/* A named group: a paragraph's name would be ignored, and this one spells the code out for screen readers. */}
      <p
        role="group"
        className="selectable mt-1.5 font-mono text-[40px] leading-[48px] font-semibold tracking-[0.14em] tabular-nums"
        aria-label={`配对码 ${Array.from(code).join(" ")}`}
        data-testid="pairing-code"
      >
        {code}
      </p>
      <div className="mt-4 flex gap-2.5">
        <Button
          variant="default"
          disabled={!url}
          onClick={() => {
            if (url) host.openUrl(url).catch(() => {});
          }}
        >
          <ExternalLink aria-hidden="true" />
          在浏览器里打开
        </Button>
        <Button variant="outline" onClick={() => void copyCode(code)}>
          <Copy aria-hidden="true" />
          复制
        </Button>
      </div>
      <p className="mt-4 flex items-center gap-1.5 text-[12.5px] text-muted-foreground" aria-live="off">
        <Spinner className="size-3" />
        <span>
          等你在控制台里点「允许」
          {expiresAt !== null && <ExpiryNote expiresAt={expiresAt} />}
        </span>
      </p>
    </div>
  );
}

function StateBlock({ state, retry, renew }: {
  state: PairingState;
  retry: () => void;
  renew: () => void;
}) {
  switch (state.kind) {
    case "loading":
      return (
        <p className="flex items-center gap-2 text-[13px] text-muted-foreground">
          <Spinner className="size-3.5" />
          正在获取配对码…
        </p>
      );
    case "waiting":
      return <Waiting code={state.code} url={state.url} expiresAt={state.expiresAt} />;
    case "approved":
      return (
        <div className="flex flex-col items-center gap-2.5">
          <CircleCheck aria-hidden="true" className="size-10 text-ok" strokeWidth={1.75} />
          <p className="text-[15px] font-semibold">已连接</p>
        </div>
      );
    case "denied":
    case "expired":
      return (
        <div className="flex max-w-[340px] flex-col items-center text-center">
          <p className="text-[13.5px] leading-relaxed">{state.message}</p>
          <Button className="mt-4" onClick={renew}>
            <RefreshCw aria-hidden="true" />
            {state.kind === "expired" ? "换一个配对码" : "重新开始"}
          </Button>
        </div>
      );
    case "error":
      return <PairingErrorPanel reason={state.reason} retrying={state.retrying} onRetry={retry} />;
  }
}

// Stands in front of the panel while this computer is not paired with the console.
export function PairingScreen({ revoked }: { revoked: boolean }) {
  const { state: machineState, retry, renew } = usePairing();
  // Renders again only when the code runs out (the countdown's text renders
  // on its own); only a code with an expiry has one.
  const counting = machineState.kind === "waiting" && machineState.expiresAt !== null;
  const state = useClock((now) => shownState(machineState, now).state, counting ? 1000 : null);

  return (
    <div className="relative flex h-full flex-col items-center justify-center overflow-y-auto px-6 py-10">
      {/* The window drags by the background; the card stays out of it, so the code can be selected. */}
      <div data-qlm-drag-region aria-hidden="true" className="absolute inset-0" />
      <div className="relative w-full max-w-[460px] rounded-2xl border bg-card px-8 pt-8 pb-7 text-center text-card-foreground shadow-[0_1px_2px_rgb(0_0_0/0.04),0_12px_32px_-16px_rgb(20_60_90/0.25)]">
        <Logo size={48} className="mx-auto rounded-[12px]" />
        <h1 className="mt-4 text-[20px] font-semibold tracking-wide">连接到溪石舟</h1>
        {revoked && (
          <p className="mt-4 flex items-start gap-2 rounded-lg border border-warn/40 bg-warn/12 px-3 py-2.5 text-left text-[12.5px] leading-relaxed text-amber-800 dark:text-amber-200">
            <TriangleAlert aria-hidden="true" className="mt-0.5 size-3.5 shrink-0" />
            <span>已在控制台里断开这台电脑。需要继续用的话，重新连接即可。</span>
          </p>
        )}
        <p className="mx-auto mt-2.5 max-w-[360px] text-[13px] leading-relaxed text-balance text-muted-foreground">
          {/* Two unbreakable halves, so the line wraps only after the comma in every engine. */}
          <span className="inline-block">在控制台里允许这台电脑后，</span>
          <span className="inline-block">就能在这台电脑上登录账号、处理发布任务。</span>
        </p>
        <div className="mt-6 flex h-[184px] flex-col items-center justify-center border-t pt-2" data-pairing={state.kind}>
          <StateBlock state={state} retry={retry} renew={renew} />
        </div>
      </div>
      {state.kind === "waiting" && (
        <p className="relative mt-5 max-w-[460px] text-center text-[12px] text-muted-foreground">
          也可以在控制台「设置 → 桌面端 → 添加电脑」里输入上面的配对码。
        </p>
      )}
    </div>
  );
}
