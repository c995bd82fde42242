import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { statusApi, type DeviceStatus } from "../data/status";
import { STARTING, type CoreStatus } from "../services/host";
import { useServices } from "../services/services";
import { usePolling } from "../ui/usePolling";

export interface CoreValue {
  status: DeviceStatus | undefined;
  unreachable: boolean;
  core: CoreStatus;
  refresh: () => Promise<void>;
}

const CoreContext = createContext<CoreValue | null>(null);

export const STATUS_POLL_MS = 2000;

// Polls the core's status for the whole page and follows the core process's state.
export function CoreProvider({ children }: { children: ReactNode }) {
  const services = useServices();
  const { host } = services;
  const api = useMemo(() => statusApi(services.core), [services.core]);
  const { data: status, error, refresh } = usePolling(() => api.status(), STATUS_POLL_MS);
  const [core, setCore] = useState<CoreStatus>(STARTING);

  useEffect(() => {
    let live = true;
    // The first answer is older than any event that came before it.
    let eventSeen = false;
    const stopState = host.onCoreState((next) => {
      eventSeen = true;
      setCore(next);
    });
    host
      .coreState()
      .then((first) => {
        if (live && !eventSeen) setCore(first);
      })
      .catch(() => {});
    const stopChanged = host.onChanged(() => void refresh());
    return () => {
      live = false;
      stopState();
      stopChanged();
    };
  }, [host, refresh]);

  const value = useMemo<CoreValue>(
    () => ({ status, unreachable: error !== null, core, refresh }),
    [status, error, core, refresh],
  );
  return <CoreContext.Provider value={value}>{children}</CoreContext.Provider>;
}

export function useCore(): CoreValue {
  const value = useContext(CoreContext);
  if (value === null) throw new Error("CoreProvider missing");
  return value;
}
