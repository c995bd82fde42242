import * as Tooltip from "@radix-ui/react-tooltip";
import { Toaster } from "sonner";
import { useTheme } from "../shared/useTheme";
import { ConnectivityBanner } from "./ConnectivityBanner";
import { CoreProvider } from "./CoreProvider";
import { PanelRoot } from "./PanelRoot";

export function PanelApp() {
  const theme = useTheme();
  return (
    <Tooltip.Provider delayDuration={300}>
      <div className="flex h-full flex-col">
        <ConnectivityBanner />
        <div className="min-h-0 flex-1">
          <CoreProvider>
            <PanelRoot />
          </CoreProvider>
        </div>
      </div>
      <Toaster position="bottom-right" theme={theme} richColors closeButton toastOptions={{ style: { fontSize: 13 } }} />
    </Tooltip.Provider>
  );
}
