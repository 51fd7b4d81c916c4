import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";

const pages = ["index", "app", "pet", "teach", "404"];

// The not-found page is served under two names; both must be the same bytes.
function notFoundAlias(): Plugin {
  return {
    name: "tavlinor-not-found-alias",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = bundle["404.html"];
      if (page && page.type === "asset") {
        this.emitFile({ type: "asset", fileName: "_not-found.html", source: page.source });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), notFoundAlias()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Everything is embedded in the executable; nothing is fetched at run time.
    assetsInlineLimit: 0,
    rollupOptions: {
      input: Object.fromEntries(pages.map((p) => [p, resolve(import.meta.dirname, `${p}.html`)])),
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
  },
});
