import * as Tooltip from "@radix-ui/react-tooltip";
import { Toaster } from "sonner";
import { useTheme } from "../shared/useTheme";
import { hostApi, HostApiContext } from "./hostApi";
import { PanelLayout } from "./PanelLayout";

export function PanelApp() {
  const theme = useTheme();
  return (
    <HostApiContext.Provider value={hostApi}>
      <Tooltip.Provider delayDuration={300}>
        <div className="flex h-full flex-col">
          <div className="min-h-0 flex-1">
            <PanelLayout />
          </div>
        </div>
        <Toaster
          position="bottom-right"
          theme={theme}
          richColors
          closeButton
          toastOptions={{ style: { fontSize: 13 } }}
        />
      </Tooltip.Provider>
    </HostApiContext.Provider>
  );
}
