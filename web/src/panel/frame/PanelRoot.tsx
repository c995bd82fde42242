import { useEffect } from "react";
import { PairingScreen } from "../features/pairing/PairingScreen";
import { useServices } from "../services/services";
import { useCore } from "../state/CoreProvider";
import { goTo, useRoute } from "../state/router";
import { CoreStartingScreen } from "./CoreStartingScreen";
import { PageBody } from "./pages";
import { PanelLayout } from "./PanelLayout";

// Start-up screen, pairing screen or the panel, by the core's state and status.
export function PanelRoot() {
  const { host } = useServices();
  const { core, status, unreachable } = useCore();
  const route = useRoute();

  useEffect(() => host.onNavigate(goTo), [host]);

  if (core.phase !== "ready" || (!status && unreachable)) {
    return <CoreStartingScreen core={core} unreachable={unreachable} />;
  }
  if (!status) return null;
  if (!status.paired) return <PairingScreen revoked={status.revoked} />;
  return (
    <PanelLayout page={route.page}>
      <PageBody route={route} />
    </PanelLayout>
  );
}
