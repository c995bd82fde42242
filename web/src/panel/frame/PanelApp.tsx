import * as Tooltip from "@radix-ui/react-tooltip";
import { Toaster } from "sonner";
import { useTheme } from "../../shared/useTheme";
import { ServicesProvider, type Services } from "../services/services";
import { CoreProvider } from "../state/CoreProvider";
import { ConnectivityBanner } from "./ConnectivityBanner";
import { PanelRoot } from "./PanelRoot";

export function PanelApp({ services }: { services: Services }) {
  const theme = useTheme();
  return (
    <ServicesProvider services={services}>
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
    </ServicesProvider>
  );
}
