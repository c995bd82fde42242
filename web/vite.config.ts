import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, runnerImport, type Plugin } from "vite";

const root = import.meta.dirname;

// Renders the sign-in page's first view into shell.html at build time, so
// the window paints the logo and its line before any script has loaded; the
// page script then takes that markup over (hydration).
function shellFirstView(): Plugin {
  return {
    name: "qlm-shell-first-view",
    async transformIndexHtml(html, ctx) {
      if (!ctx.filename.endsWith("/shell.html")) return html;
      const { module } = await runnerImport<{ renderFirstView(): string }>(resolve(root, "src/shell/firstView.tsx"), {
        configFile: false,
        root,
        logLevel: "error",
        esbuild: { jsx: "automatic" },
      });
      const empty = '<div id="root"></div>';
      if (!html.includes(empty)) throw new Error("shell.html has no empty #root");
      // React puts preload hints for images before the markup; they belong in
      // the head, and the page script would not expect them in #root.
      const hints: string[] = [];
      const markup = module.renderFirstView().replace(/<link rel="preload"[^>]*>/g, (hint) => {
        hints.push(hint);
        return "";
      });
      return html
        .replace("</head>", `${hints.map((h) => `  ${h}\n`).join("")}  </head>`)
        .replace(empty, `<div id="root">${markup}</div>`);
    },
  };
}

type ModuleInfoOf = (id: string) => { isEntry: boolean; importers: readonly string[] } | null;

// The entries that load a module up front (dynamic imports do not count).
function entriesOf(id: string, info: ModuleInfoOf, memo: Map<string, Set<string>>): Set<string> {
  const known = memo.get(id);
  if (known) return known;
  const entries = new Set<string>();
  memo.set(id, entries); // cycles end here
  const module = info(id);
  if (module?.isEntry) entries.add(id);
  for (const importer of module?.importers ?? []) {
    for (const e of entriesOf(importer, info, memo)) entries.add(e);
  }
  return entries;
}

// What both pages load up front (React, the shared modules) goes into one
// chunk, "shared"; everything else stays with the one page that uses it, and
// code loaded on demand gets a chunk of its own.
function sharedChunks() {
  const memo = new Map<string, Set<string>>();
  return (id: string, { getModuleInfo }: { getModuleInfo: ModuleInfoOf }): string | undefined =>
    entriesOf(id, getModuleInfo, memo).size > 1 ? "shared" : undefined;
}

export default defineConfig({
  esbuild: { jsx: "automatic" },
  plugins: [tailwindcss(), shellFirstView()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The pages carry no inline script: the app's policy would refuse it.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        shell: resolve(root, "shell.html"),
      },
      output: { manualChunks: sharedChunks() },
      onwarn(warning, warn) {
        // Client-component markers of the UI libraries mean nothing here.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
});
