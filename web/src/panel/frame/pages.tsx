import type { Route } from "../state/router";

// The page of a route inside the main layout. Each page is a feature
// (features/<page>/) and is placed here, the one spot that knows them all.
export function PageBody(_: { route: Route }) {
  return null;
}
