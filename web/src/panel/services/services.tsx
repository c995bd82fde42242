// What the panel's code reaches the outside through: chosen once at
// start-up (inside the desktop host, or the preview in a plain browser) and
// handed down through React context.
import { createContext, useContext, type ReactNode } from "react";
import type { QlmBridge } from "../../shared/bridge";
import { bridgeCoreCall, CoreClient, type CoreCall } from "./core";
import { bridgeHost, type HostApi } from "./host";
import { previewCoreCall, previewHost, type PreviewEnv } from "./preview";

export interface Services {
  // True inside the desktop host.
  inHost: boolean;
  host: HostApi;
  core: CoreClient;
  // The one instance per page of what `make` builds (a feature's state that
  // outlives its screen), made on first use.
  once<T>(make: (services: Services) => T): T;
}

export function createServices(inHost: boolean, host: HostApi, call: CoreCall): Services {
  const made = new Map<unknown, unknown>();
  const services: Services = {
    inHost,
    host,
    core: new CoreClient(call),
    once<T>(make: (s: Services) => T): T {
      if (!made.has(make)) made.set(make, make(services));
      return made.get(make) as T;
    },
  };
  return services;
}

export function hostServices(bridge: QlmBridge): Services {
  return createServices(true, bridgeHost(bridge), bridgeCoreCall(bridge));
}

export function previewServices(env?: PreviewEnv, fetchFn?: typeof fetch): Services {
  return createServices(false, previewHost(env), previewCoreCall(fetchFn));
}

const ServicesContext = createContext<Services | null>(null);

export function ServicesProvider({ services, children }: { services: Services; children: ReactNode }) {
  return <ServicesContext.Provider value={services}>{children}</ServicesContext.Provider>;
}

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (services === null) throw new Error("ServicesProvider missing");
  return services;
}
