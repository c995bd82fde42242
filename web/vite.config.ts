import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

const root = import.meta.dirname;

// Everything both pages load goes into one shared chunk, "styles" (it also
// carries the one style sheet); each page keeps only its own code in its
// entry; the URL opener is a small chunk of its own, "index", loaded on demand.
// The app embeds exactly these files, so keep the chunk layout stable.
function chunkOf(id: string): string | undefined {
  if (id === resolve(root, "src/panel/opener/index.ts")) return "index";
  if (id.includes("/node_modules/") || id.includes("vite/preload-helper") || id.includes("commonjsHelpers")) {
    return "styles";
  }
  if (id.startsWith(resolve(root, "src/shared") + "/") || id === resolve(root, "src/styles.css")) {
    return "styles";
  }
  return undefined;
}

export default defineConfig({
  esbuild: { jsx: "automatic" },
  plugins: [tailwindcss()],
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
      output: { manualChunks: chunkOf },
      onwarn(warning, warn) {
        // Client-component markers of the UI libraries mean nothing here.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
});
