import { useEffect } from "react";
import { useCore } from "./CoreProvider";
import { CoreStartingScreen } from "./CoreStartingScreen";
import { hostApi } from "./hostApi";
import { PanelLayout } from "./PanelLayout";
import { PairingScreen } from "./pairing/PairingScreen";
import { goTo, useRoute, type Route } from "./router";

// The page bodies; each page fills in its own.
function PageBody(_: { route: Route }) {
  return null;
}

// Start-up screen, pairing screen or the panel, by the core's state and status.
export function PanelRoot() {
  const { core, status, unreachable } = useCore();
  const route = useRoute();

  useEffect(() => hostApi.onNavigate(goTo), []);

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
