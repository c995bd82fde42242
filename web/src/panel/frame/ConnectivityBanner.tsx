import { WifiOff } from "lucide-react";
import { useEffect, useState } from "react";
import { useServices } from "../services/services";

// An amber bar across the top while the console cannot be reached.
export function ConnectivityBanner() {
  const { host } = useServices();
  const [offline, setOffline] = useState(false);

  useEffect(() => {
    let live = true;
    let eventSeen = false;
    const stop = host.onConnectivity(({ offline }) => {
      eventSeen = true;
      setOffline(offline);
    });
    host
      .connectivity()
      .then(({ offline }) => {
        if (live && !eventSeen) setOffline(offline);
      })
      .catch(() => {});
    return () => {
      live = false;
      stop();
    };
  }, [host]);

  if (!offline) return null;
  return (
    <div
      role="status"
      className="flex h-9 shrink-0 items-center justify-center gap-2 border-b border-warn/40 bg-warn/20 px-4 text-[12.5px] font-medium text-amber-800 dark:bg-warn/15 dark:text-amber-200"
    >
      <WifiOff aria-hidden="true" className="size-3.5 shrink-0" />
      <span>网络中断，正在重试</span>
      <button
        type="button"
        className="cursor-default underline underline-offset-2 hover:opacity-80"
        onClick={() => void host.retryConnect().catch(() => {})}
      >
        立即重试
      </button>
    </div>
  );
}
