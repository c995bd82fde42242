import { useEffect, useSyncExternalStore } from "react";
import { useServices, type Services } from "../../services/services";
import { pairingApi } from "./api";
import { PairingMachine, type PairingState } from "./PairingMachine";

// One machine per page: it outlives the pairing screen and resumes from
// where it stood when the screen comes back.
export function pairingMachine({ core }: Services): PairingMachine {
  const api = pairingApi(core);
  return new PairingMachine({ get: () => api.pairing(), start: (renew) => api.startPairing(renew) });
}

export function usePairing(): { state: PairingState; retry: () => void; renew: () => void } {
  const m = useServices().once(pairingMachine);
  const state = useSyncExternalStore(m.subscribe, m.getState);
  useEffect(() => {
    m.resume();
    return () => m.pause();
  }, [m]);
  return { state, retry: () => void m.retry(), renew: () => void m.renew() };
}
