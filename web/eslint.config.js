import { readdirSync } from "node:fs";
import js from "@eslint/js";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";
import { importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The panel's layers, lowest first: each may import the ones before it and
// never one after it. Features (features/<page>/) never import each other;
// what two of them need lives in a lower layer.
const PANEL_LAYERS = ["services", "data", "ui", "state", "features", "frame"];
const features = readdirSync(new URL("./src/panel/features", import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name);

const zones = [
  // Code both pages share knows neither; the two pages know nothing of each other.
  { target: "./src/shared", from: ["./src/panel", "./src/shell"] },
  { target: "./src/shell", from: "./src/panel" },
  { target: "./src/panel", from: "./src/shell" },
  ...PANEL_LAYERS.slice(0, -1).map((layer, i) => ({
    target: `./src/panel/${layer}`,
    from: PANEL_LAYERS.slice(i + 1).map((upper) => `./src/panel/${upper}`),
    message: `${layer}/ is below ${PANEL_LAYERS.slice(i + 1).join("/, ")}/`,
  })),
  ...features.map((feature) => ({
    target: `./src/panel/features/${feature}`,
    from: "./src/panel/features",
    except: [`./${feature}`],
    message: "features do not import each other; move what they share to data/, ui/ or state/",
  })),
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    // Type-aware rules: the program as tsconfig.json describes it.
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { "import-x": importX, "react-hooks": reactHooks },
    settings: {
      // Extensions and parsers for TypeScript, so that no-cycle follows .ts
      // files; the resolver is the TypeScript one below.
      ...importX.flatConfigs.typescript.settings,
      "import-x/resolver": undefined,
      "import-x/resolver-next": [createTypeScriptImportResolver()],
    },
    rules: {
      "import-x/no-cycle": "error",
      "import-x/no-self-import": "error",
      "import-x/no-useless-path-segments": "error",
      "import-x/no-restricted-paths": ["error", { zones }],
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      // A promise nobody awaits or handles loses its failure; one handed
      // where a plain function is expected is never awaited.
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": "error",
    },
  },
  {
    files: ["*.{js,ts}", "browser-tests/**/*.mjs", "scripts/**/*.mjs"],
    languageOptions: {
      globals: {
        process: "readonly",
        console: "readonly",
        URL: "readonly",
        Buffer: "readonly",
        performance: "readonly",
        setTimeout: "readonly",
        clearTimeout: "readonly",
        fetch: "readonly",
        URLSearchParams: "readonly",
      },
    },
  },
  {
    // Browser tests hand these functions to the page, where they run.
    files: ["browser-tests/**/*.mjs"],
    languageOptions: {
      globals: {
        window: "readonly",
        document: "readonly",
        navigator: "readonly",
        getComputedStyle: "readonly",
        performance: "readonly",
        Event: "readonly",
        Navigator: "readonly",
        setTimeout: "readonly",
      },
    },
  },
);
