import { useEffect, useMemo, useReducer, useState } from "react";
import { useTheme } from "../shared/useTheme";
import type { ShellApi } from "./api";
import { createBusy } from "./busy";
import { SignInView, type SignInActions } from "./SignInView";
import { INITIAL_PAGE, pageReducer } from "./view";

// The sign-in page: starts on the loading view (the one shell.html already
// shows), then follows the host's view: the answer of `shell_view`, and
// every "shell://view" after it.
export function ShellApp({ api }: { api: ShellApi }) {
  useTheme();
  const [page, dispatch] = useReducer(pageReducer, INITIAL_PAGE);
  const [busy, setBusy] = useState(false);
  const tracker = useMemo(() => createBusy(setBusy), []);

  useEffect(() => {
    let live = true;
    // Subscribed first, but the view is asked for without waiting for it.
    const stop = api.onView((view) => dispatch({ type: "event", view }));
    api.info().then(
      (info) => {
        if (live) dispatch({ type: "answer", view: info.view });
      },
      () => {},
    );
    return () => {
      live = false;
      stop();
    };
  }, [api]);

  const actions = useMemo<SignInActions>(
    () => ({
      signIn: () => void tracker.run(api.signIn, { whenIdle: true }),
      reopen: () => void tracker.run(api.signIn),
      cancel: () => void tracker.run(api.cancel),
      retry: () => void tracker.run(api.retry),
      openLocal: () => void api.openLocal().catch(() => {}),
    }),
    [api, tracker],
  );

  return <SignInView view={page.view} busy={busy} actions={actions} />;
}
