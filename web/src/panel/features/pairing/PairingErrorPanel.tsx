import { CloudOff, RefreshCw, Download } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { error_text } from "../../services/errors";
import { useServices } from "../../services/services";
import { Button } from "../../ui/components/Button";
import { Spinner } from "../../ui/components/Spinner";
import type { PairingErrorReason } from "./PairingMachine";

export const PAIRING_ERROR_TEXTS: Record<PairingErrorReason, { title: string; detail: string; button: string }> = {
  unavailable: { title: "暂时连不上溪石舟", detail: "服务还没有开通桌面端，请联系我们", button: "重试" },
  network: { title: "暂时连不上溪石舟", detail: "网络连接不上，稍后自动重试", button: "重试" },
  failed: { title: "暂时连不上溪石舟", detail: "溪石舟暂时不能配对，请稍后再试", button: "重试" },
  update: { title: "请更新到最新版", detail: "这个版本太旧了，更新后才能连接溪石舟", button: "检查更新" },
};

export function PairingErrorPanel({
  reason,
  retrying,
  onRetry,
}: {
  reason: PairingErrorReason;
  retrying: boolean;
  onRetry: () => void;
}) {
  const { host } = useServices();
  const texts = PAIRING_ERROR_TEXTS[reason];
  const [checking, setChecking] = useState(false);

  async function checkUpdate() {
    setChecking(true);
    try {
      const update = await host.checkUpdate();
      if (update) {
        // The application restarts once the update is in place.
        await host.installUpdate();
      } else {
        toast.info("暂时没有找到新版本，请联系我们获取最新安装包");
      }
    } catch (failure) {
      // The host's own texts are Chinese; a refusal of the framework is not meant for the user.
      toast.error(error_text(failure, "没能检查更新，请检查网络后重试"));
    } finally {
      setChecking(false);
    }
  }

  const update = reason === "update";
  const busy = update ? checking : retrying;
  return (
    <div className="flex flex-col items-center text-center" role="alert">
      <div className="flex size-10 items-center justify-center rounded-full bg-warn/15 text-amber-600 dark:text-amber-300">
        {update ? <Download aria-hidden="true" className="size-5" /> : <CloudOff aria-hidden="true" className="size-5" />}
      </div>
      <p className="mt-3 text-[15px] font-semibold">{texts.title}</p>
      <p className="mt-1 text-[13px] text-muted-foreground">{texts.detail}</p>
      <Button
        className="mt-4 min-w-24"
        variant={update ? "default" : "outline"}
        disabled={busy}
        onClick={update ? () => void checkUpdate() : onRetry}
      >
        {busy ? <Spinner /> : update ? null : <RefreshCw aria-hidden="true" />}
        {texts.button}
      </Button>
    </div>
  );
}
