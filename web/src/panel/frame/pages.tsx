import { LogsPage } from "../features/logs/LogsPage";
import { SettingsPage } from "../features/settings/SettingsPage";
import type { Route } from "../state/router";

// The page of a route inside the main layout. Each page is a feature
// (features/<page>/) and is placed here, the one spot that knows them all.
export function PageBody({ route }: { route: Route }) {
  switch (route.page) {
    case "logs":
      return <LogsPage />;
    case "settings":
      return <SettingsPage />;
    default:
      return null;
  }
}
