// Controllable media queries: `window.matchMedia` answers from a table that
// a test changes, notifying the query's listeners.
export function installMedia(initial: Record<string, boolean> = {}) {
  const queries = new Map<string, { matches: boolean; media: string; listeners: Set<() => void> }>();
  const query = (media: string) => {
    let q = queries.get(media);
    if (!q) queries.set(media, (q = { matches: initial[media] ?? false, media, listeners: new Set() }));
    return q;
  };
  window.matchMedia = ((media: string) => {
    const q = query(media);
    return {
      get matches() {
        return q.matches;
      },
      media,
      addEventListener: (_: string, l: () => void) => q.listeners.add(l),
      removeEventListener: (_: string, l: () => void) => q.listeners.delete(l),
    };
  }) as unknown as typeof window.matchMedia;
  return {
    set(media: string, matches: boolean) {
      const q = query(media);
      q.matches = matches;
      q.listeners.forEach((l) => l());
    },
    listenerCount: (media: string) => queries.get(media)?.listeners.size ?? 0,
  };
}

const DARK = "(prefers-color-scheme: dark)";

// A controllable "(prefers-color-scheme: dark)" media query.
export function installColorScheme(prefersDark: boolean) {
  const media = installMedia({ [DARK]: prefersDark });
  return {
    set: (dark: boolean) => media.set(DARK, dark),
    listenerCount: () => media.listenerCount(DARK),
  };
}
