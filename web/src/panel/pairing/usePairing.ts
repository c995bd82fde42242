import { useEffect, useSyncExternalStore } from "react";
import { coreApi } from "../coreApi";
import { PairingMachine, type PairingState } from "./PairingMachine";

let machine: PairingMachine | null = null;

// One machine per page: it outlives the pairing screen and resumes from
// where it stood when the screen comes back.
export function pairingMachine(): PairingMachine {
  machine ??= new PairingMachine({ get: () => coreApi.pairing(), start: (renew) => coreApi.startPairing(renew) });
  return machine;
}

export function usePairing(): { state: PairingState; retry: () => void; renew: () => void } {
  const m = pairingMachine();
  const state = useSyncExternalStore(m.subscribe, m.getState);
  useEffect(() => {
    m.resume();
    return () => m.pause();
  }, [m]);
  return { state, retry: () => void m.retry(), renew: () => void m.renew() };
}
