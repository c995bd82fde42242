import { AccountsPage } from "../features/accounts/AccountsPage";
import { HomePage } from "../features/home/HomePage";
import { JobsPage } from "../features/jobs/JobsPage";
import { LogsPage } from "../features/logs/LogsPage";
import { SettingsPage } from "../features/settings/SettingsPage";
import type { Route } from "../state/router";

// The page of a route inside the main layout. Each page is a feature
// (features/<page>/) and is placed here, the one spot that knows them all.
export function PageBody({ route }: { route: Route }) {
  switch (route.page) {
    case "home":
      return <HomePage />;
    case "accounts":
      return <AccountsPage focusId={route.accountId} />;
    case "jobs":
      return <JobsPage />;
    case "logs":
      return <LogsPage />;
    case "settings":
      return <SettingsPage />;
    default:
      return null;
  }
}
