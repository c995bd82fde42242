import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { statusApi, type DeviceStatus } from "../data/status";
import { STARTING, type CoreStatus } from "../services/host";
import { useServices } from "../services/services";
import { usePolling } from "../ui/usePolling";

export interface CoreValue {
  // While `unreachable`, the last status with its state unknown.
  status: DeviceStatus | undefined;
  // The last poll failed, or has gone unanswered for STATUS_LATE_MS.
  unreachable: boolean;
  core: CoreStatus;
  refresh: () => Promise<void>;
}

const CoreContext = createContext<CoreValue | null>(null);

export const STATUS_POLL_MS = 2000;
// A poll unanswered this long makes the status unknown, as a failed one does:
// the host gives up on a request to a hung core only after 15 s.
export const STATUS_LATE_MS = 5000;

// What is still known of the last status once the core stops answering: who
// this computer is, and its tasks as last seen; not its state.
function notKnown(last: DeviceStatus): DeviceStatus {
  return { ...last, connection: "unknown", update_required: false, attention: "none", attention_text: null };
}

// Polls the core's status for the whole page and follows the core process's state.
export function CoreProvider({ children }: { children: ReactNode }) {
  const services = useServices();
  const { host } = services;
  const api = useMemo(() => statusApi(services.core), [services.core]);
  const [late, setLate] = useState(false);
  const poll = useCallback(async () => {
    const timer = setTimeout(() => setLate(true), STATUS_LATE_MS);
    try {
      const answer = await api.status();
      setLate(false);
      return answer;
    } finally {
      clearTimeout(timer);
    }
  }, [api]);
  const { data: last, error, refresh } = usePolling(poll, STATUS_POLL_MS);
  const unreachable = error !== null || late;
  const status = useMemo(() => (last && unreachable ? notKnown(last) : last), [last, unreachable]);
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
    () => ({ status, unreachable, core, refresh }),
    [status, unreachable, core, refresh],
  );
  return <CoreContext.Provider value={value}>{children}</CoreContext.Provider>;
}

export function useCore(): CoreValue {
  const value = useContext(CoreContext);
  if (value === null) throw new Error("CoreProvider missing");
  return value;
}
