import { createContext, useContext } from "react";
import { isHost } from "../shared/isHost";

// The panel's access to host commands and events; in a plain browser each
// method falls back to its preview behaviour.
export const hostApi = {
  // The opener code is loaded on first use.
  async openUrl(url: string): Promise<void> {
    if (!isHost()) {
      window.open(url, "_blank", "noopener");
      return;
    }
    const opener = await import("./opener");
    await opener.openUrl(url);
  },
};

export type HostApi = typeof hostApi;

// Screens take the host API from here, so a test can render them with a fake.
export const HostApiContext = createContext<HostApi>(hostApi);

export function useHostApi(): HostApi {
  return useContext(HostApiContext);
}
